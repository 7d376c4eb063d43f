// How kesp-import tells which entry a record of a file stands for: the
// site of a URL, and the plan that keeps the database's entries, takes the
// file's newer version with --update, and adds only what is new.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "formats/formats.h"
#include "harness/harness.h"
#include "store/entry.h"

namespace {

struct site_case {
    const char *a, *b;
    bool same;
};

// Pairs of URLs a person would call the same site, and pairs a file could
// use to pass one site off as another.
const site_case site_cases[] = {
    {"https://example.com", "https://example.com/", true},
    {"https://example.com/", "https://example.com//", true},
    {"HTTPS://Example.COM", "https://example.com", true},
    {"https://example.com.", "https://example.com", true},
    {"https://example.com:443/", "https://example.com", true},
    {"http://example.com:80", "http://example.com", true},
    {"https://example.com:0443", "https://example.com", true},
    {"https://example.com/login?next=/", "https://example.com/account#top", true},
    {"https://bob:pw@example.com/", "https://example.com", true},
    {"https://[::1]:443/", "https://[::1]", true},
    {"android://hash@com.example.app/", "android://other@com.example.app", true},
    {"example.com", "example.com/", true},
    // Another site, or no way to tell.
    {"http://example.com", "https://example.com", false},
    {"https://example.com:8443", "https://example.com", false},
    {"https://www.example.com", "https://example.com", false},
    {"https://example.com.evil.test", "https://example.com", false},
    {"https://evil.test\\@example.com", "https://example.com", false},
    {"https://evil.test/@example.com", "https://example.com", false},
    {"https://evil.test#@example.com", "https://example.com", false},
    {"https://evil.test?@example.com", "https://example.com", false},
    {"https://example.com@evil.test", "https://example.com", false},
    {"example.com", "https://example.com", false},
    {"https://exa mple.com", "https://example.com", false},
    {"https://exa\tmple.com", "https://example.com", false},
    {"https://example.com:44x3", "https://example.com", false},
    {"https://[::1]x", "https://[::1]", false},
    {"file:///a/", "file:///a", true},  // no host: the texts themselves
    {"file:///a", "file:///b", false},
    {"https://ÉXAMPLE.com", "https://éxample.com", false},  // ASCII case only
    {"https://xn--exmple-cua.com", "https://exämple.com", false},
};

TEST(ImportMatching, SitesOfUrls) {
    for (const site_case &c : site_cases)
        EXPECT_EQ(url_site(c.a) == url_site(c.b), c.same)
            << c.a << " | " << c.b << ": " << url_site(c.a) << " | " << url_site(c.b);
    EXPECT_EQ(url_site("HTTPS://bob:secret@Example.COM.:443/a/"), "https://example.com");
}

// Generated hostile URLs: whatever a file puts around a host, the site is
// the host a browser would go to or none at all, never a host named only
// after a character that ends the host.
TEST(ImportMatching, GeneratedUrlsNeverPassForAnotherHost) {
    const int count = harness::wrapped_run() ? 200 : 3000;
    const std::string pieces[] = {"@",  "/",   "\\", "?",  "#",  ":",   ".", "[", "]",
                                  " ",  "\t",  "%40", "%2F", "0",  "443", "x", "\x7F", "\xC3\xA9"};
    std::mt19937 random(4242);
    for (int i = 0; i < count; ++i) {
        std::string url = "https://evil.test";
        const int n = 1 + static_cast<int>(random() % 4);
        for (int k = 0; k < n; ++k) url += pieces[random() % std::size(pieces)];
        url += "example.com";
        const std::string site = url_site(url);
        // The only way to reach example.com is through userinfo that ends at
        // its last "@" before any ending character: browsers go there too.
        const std::size_t end = url.find_first_of("/\\?#", 8);
        const std::size_t at = url.substr(0, end).rfind('@');
        if (site == "https://example.com") {
            EXPECT_TRUE(at != std::string::npos && end == std::string::npos) << url;
        }
        if (site[0] != '=')
            EXPECT_EQ(site.find_first_of(" \t\x7F@/\\?#", 8), std::string::npos) << url << " -> " << site;
    }
}

transfer_record record(const char *title, const char *user, const char *url,
                       const char *password, const char *modified = "") {
    transfer_record r;
    r.title.assign(title);
    r.user.assign(user);
    r.url.assign(url);
    r.password.assign(password);
    r.modified = modified;
    return r;
}

struct plan_case {
    const char *name;
    std::vector<transfer_record> (*records)();
    bool update;
    std::vector<std::size_t> added;
    std::vector<std::pair<int, std::size_t>> updates;  // entry id, record
    std::size_t duplicates, differing, undated;
};

// The database of every case: a login with a URL, one without, and two
// entries of one login.
entry_ptr database() {
    entry_ptr head(entry_new("dummy", "dummy", "dummy", "dummy", "dummy"));
    entry *e = entry_append(head.get(), "Mail", "bob", "https://mail.example/", "m1", "");
    e->id = 1;
    e->timestamp = xstrdup("2024-06-01 00:00:00");
    e = entry_append(e, "Router", "admin", "", "r1", "");
    e->id = 2;
    e->timestamp = xstrdup("2024-06-01 00:00:00");
    for (int id : {3, 4}) {
        e = entry_append(e, "Shop", "sam", "https://shop.example", id == 3 ? "s1" : "s2", "");
        e->id = id;
        e->timestamp = xstrdup("2024-06-01 00:00:00");
    }
    return head;
}

const plan_case plan_cases[] = {
    {"the same entry is a duplicate",
     [] { return std::vector{record("Mail", "bob", "https://mail.example/", "m1")}; }, false,
     {}, {}, 1, 0, 0},
    {"another URL of the same site differs, kept",
     [] { return std::vector{record("Mail", "bob", "HTTPS://mail.example", "m1")}; }, false,
     {}, {}, 0, 1, 0},
    {"another user name is another login",
     [] { return std::vector{record("Mail", "eve", "https://mail.example", "m1")}; }, false,
     {0}, {}, 0, 0, 0},
    {"without a URL the title names the login",
     [] { return std::vector{record("Router", "admin", "", "r2"), record("router", "admin", "", "r2")}; },
     false, {1}, {}, 0, 1, 0},
    {"a URL on one side only is another login",
     [] { return std::vector{record("Router", "admin", "http://router", "r1")}; }, false,
     {0}, {}, 0, 0, 0},
    {"update takes a newer version",
     [] { return std::vector{record("Mail", "bob", "https://mail.example", "m2", "2024-07-01 00:00:00")}; },
     true, {}, {{1, 0}}, 0, 0, 0},
    {"update keeps yours where the file's is older or as old",
     [] {
         return std::vector{record("Mail", "bob", "https://mail.example", "m0", "2024-05-01 00:00:00"),
                            record("Mail", "bob", "https://mail.example", "m3", "2024-06-01 00:00:00")};
     },
     true, {}, {}, 0, 2, 0},
    {"update takes the newest of several records of one entry",
     [] {
         return std::vector{record("Mail", "bob", "https://mail.example", "m2", "2024-07-01 00:00:00"),
                            record("Mail", "bob", "https://mail.example/x", "m4", "2024-09-01 00:00:00"),
                            record("Mail", "bob", "https://mail.example/y", "m3", "2024-08-01 00:00:00")};
     },
     true, {}, {{1, 1}}, 0, 2, 0},
    {"update without a time in the file keeps yours and says so",
     [] { return std::vector{record("Mail", "bob", "https://mail.example", "m2")}; }, true, {},
     {}, 0, 1, 1},
    {"no update where two entries share the login",
     [] { return std::vector{record("Shop", "sam", "https://shop.example", "s3", "2025-01-01 00:00:00")}; },
     true, {}, {}, 0, 1, 0},
    {"a record equal to either entry of a shared login is a duplicate",
     [] { return std::vector{record("Shop", "sam", "https://shop.example", "s2")}; }, true, {},
     {}, 1, 0, 0},
    {"records of one new login are all added",
     [] {
         return std::vector{record("Forum", "fay", "https://forum.example", "f1"),
                            record("Forum", "fay", "https://forum.example/", "f2"),
                            record("Forum", "fay", "https://forum.example/", "f2")};
     },
     false, {0, 1}, {}, 1, 0, 0},
};

TEST(ImportMatching, PlansOfAnImport) {
    entry_ptr existing = database();
    for (const plan_case &c : plan_cases) {
        const std::vector<transfer_record> records = c.records();
        const import_plan plan = plan_import(records, existing->next, c.update);
        EXPECT_EQ(plan.added, c.added) << c.name;
        std::vector<std::pair<int, std::size_t>> updates;
        for (const import_update &u : plan.updates) updates.emplace_back(u.id, u.record);
        EXPECT_EQ(updates, c.updates) << c.name;
        EXPECT_EQ(plan.duplicates, c.duplicates) << c.name;
        EXPECT_EQ(plan.differing, c.differing) << c.name;
        EXPECT_EQ(plan.undated, c.undated) << c.name;
    }
}

}  // namespace
