// git's credential requests as git-credential-kesp reads them, and which
// entry answers one.
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/git_credential.h"
#include "harness/harness.h"
#include "store/entry.h"

namespace {

using namespace std::string_literals;

struct parse_case {
    const char *name;
    std::string input;
    bool ok;
    std::string protocol, host, path, username, password;
    bool has_path, has_username, has_password;
};

TEST(GitCredential, ParsesRequestsAsGitWritesThem) {
    const std::string long_value(200000, 'p');
    const std::vector<parse_case> cases = {
        {"plain", "protocol=https\nhost=example.com\n\n", true, "https", "example.com", "", "",
         "", false, false, false},
        {"no blank line at the end", "protocol=https\nhost=example.com", true, "https",
         "example.com", "", "", "", false, false, false},
        {"lines after the blank line are not read",
         "protocol=https\nhost=a.org\n\nhost=b.org\nusername=x\n", true, "https", "a.org", "",
         "", "", false, false, false},
        {"CRLF line ends", "protocol=https\r\nhost=a.org\r\nusername=me\r\n\r\n", true, "https",
         "a.org", "", "me", "", false, true, false},
        {"unknown keys and lines without '=' ignored",
         "capability[]=authtype\nprotocol=http\nwwwauth[]=Basic realm=x\nnonsense\nhost=h\n",
         true, "http", "h", "", "", "", false, false, false},
        {"path without its slashes", "protocol=https\nhost=h\npath=/team/repo.git/\n", true,
         "https", "h", "team/repo.git", "", "", true, false, false},
        {"empty user name is a user name", "protocol=https\nhost=h\nusername=\n", true, "https",
         "h", "", "", "", false, true, false},
        {"a value may hold '='", "protocol=https\nhost=h\npassword=a=b==\n", true, "https", "h",
         "", "", "a=b==", false, false, true},
        {"protocol in lower case", "protocol=HTTPS\nhost=Example.COM\n", true, "https",
         "Example.COM", "", "", "", false, false, false},
        {"later lines override", "protocol=http\nhost=a\nhost=b\n", true, "http", "b", "", "",
         "", false, false, false},
        {"long value", "protocol=https\nhost=h\npassword=" + long_value + "\n", true, "https",
         "h", "", "", long_value, false, false, true},
        {"url instead of protocol and host", "url=https://me:s%3Ecret@Git.Example.org:8443/a/b.git\n",
         true, "https", "Git.Example.org:8443", "a/b.git", "me", "s>cret", true, true, true},
        {"url clears what came before", "username=old\npath=x\nurl=http://h\n", true, "http",
         "h", "", "", "", false, false, false},
        {"fields after a url override it", "url=https://u@h/p\nusername=v\n", true, "https", "h",
         "p", "v", "", true, true, false},
        {"url with percent-encoded path and user", "url=https://a%40b@h/my%20repo\n", true,
         "https", "h", "my repo", "a@b", "", true, true, false},
        {"url with an IPv6 host and port", "url=http://[::1]:8080/r.git\n", true, "http",
         "[::1]:8080", "r.git", "", "", true, false, false},
        {"url without a protocol", "url=example.com/repo\n", false, "", "", "", "", "", false,
         false, false},
        {"url without a host", "url=https:///repo\n", false, "", "", "", "", "", false, false,
         false},
        {"NUL in a known value", "protocol=https\nhost=h\npassword=a\0b\n"s,
         false, "", "", "", "", "", false, false, false},
        {"NUL in an unknown value is ignored",
         "protocol=https\nhost=h\nother=a\0b\n"s, true, "https", "h", "", "", "",
         false, false, false},
        {"over the limit", "protocol=https\nhost=h\nx=" + std::string(credential_input_limit, 'x'),
         false, "", "", "", "", "", false, false, false},
        {"empty input", "", true, "", "", "", "", "", false, false, false},
    };
    for (const auto &c : cases) {
        auto r = parse_credential_request(c.input);
        ASSERT_EQ(r.has_value(), c.ok) << c.name;
        if (!r) continue;
        EXPECT_EQ(r->protocol, c.protocol) << c.name;
        EXPECT_EQ(r->host, c.host) << c.name;
        EXPECT_EQ(r->path, c.path) << c.name;
        EXPECT_EQ(r->username, c.username) << c.name;
        EXPECT_EQ(std::string(r->password.view()), c.password) << c.name;
        EXPECT_EQ(r->has_path, c.has_path) << c.name;
        EXPECT_EQ(r->has_username, c.has_username) << c.name;
        EXPECT_EQ(r->has_password, c.has_password) << c.name;
    }
}

TEST(GitCredential, KnowsWhenTheRequestIsComplete) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", false},         {"protocol=https\n", false},   {"protocol=https\n\n", true},
        {"\n", true},        {"a=b\r\n\r\n", true},          {"a=b\nc=d", false},
        {"a=b\n\nrest", true},
    };
    for (const auto &[input, complete] : cases)
        EXPECT_EQ(credential_request_complete(input), complete) << input;
}

// Random bytes, lines and keys: never a crash, and what parses keeps the
// promise that no value of a known key holds a NUL.
TEST(GitCredential, SurvivesGeneratedInput) {
    std::mt19937 random(39);
    const std::vector<std::string> pieces = {"protocol=", "host=", "path=", "username=",
                                             "password=", "url=", "\n", "\r", "=", "%",
                                             "%4", "://", "@", ":", "[", "]", "/",
                                             std::string(1, '\0'), "x", "\xff"};
    const int rounds = harness::wrapped_run() ? 200 : 3000;
    for (int i = 0; i < rounds; ++i) {
        std::string input;
        int n = static_cast<int>(random() % 40);
        for (int k = 0; k < n; ++k) input += pieces[random() % pieces.size()];
        auto r = parse_credential_request(input);
        if (!r) continue;
        for (const std::string *value : {&r->protocol, &r->host, &r->path, &r->username})
            EXPECT_EQ(value->find('\0'), std::string::npos);
        EXPECT_EQ(r->password.view().find('\0'), std::string::npos);
        (void)request_location(*r);
    }
}

struct url_case {
    const char *url;
    bool ok;
    std::string protocol, host, port, path;
};

TEST(GitCredential, SplitsTheUrlsOfEntries) {
    const std::vector<url_case> cases = {
        {"https://example.com", true, "https", "example.com", "", ""},
        {"HTTPS://Example.COM/", true, "https", "example.com", "", ""},
        {"https://example.com:443/x", true, "https", "example.com", "", "x"},
        {"http://example.com:80", true, "http", "example.com", "", ""},
        {"http://example.com:8080/a/b/?q=1#top", true, "http", "example.com", "8080", "a/b"},
        {"https://me:pw@host/repo.git", true, "https", "host", "", "repo.git"},
        {"https://host/my%20repo", true, "https", "host", "", "my repo"},
        {"http://[::1]:8080/r", true, "http", "[::1]", "8080", "r"},
        {"http://[FE80::1]/", true, "http", "[fe80::1]", "", ""},
        {"http://[::1", false, "", "", "", ""},
        {"http://host:port/", false, "", "", "", ""},
        {"example.com", false, "", "", "", ""},
        {"://host", false, "", "", "", ""},
        {"https://", false, "", "", "", ""},
        {"", false, "", "", "", ""},
    };
    for (const auto &c : cases) {
        auto u = parse_url(c.url);
        ASSERT_EQ(u.has_value(), c.ok) << c.url;
        if (!u) continue;
        EXPECT_EQ(u->protocol, c.protocol) << c.url;
        EXPECT_EQ(u->host, c.host) << c.url;
        EXPECT_EQ(u->port, c.port) << c.url;
        EXPECT_EQ(u->path, c.path) << c.url;
    }
}

struct stored {
    std::string title, user, url, password, timestamp;
};

entry_ptr chain(const std::vector<stored> &rows) {
    entry_ptr head(entry_new("dummy", "dummy", "dummy", "dummy", "dummy"));
    entry *tail = head.get();
    int id = 0;
    for (const auto &r : rows) {
        tail = entry_append(tail, r.title.c_str(), r.user.c_str(), r.url.c_str(),
                            r.password.c_str(), "");
        tail->id = ++id;
        tail->timestamp = xstrdup(r.timestamp.c_str());
    }
    return head;
}

credential_request request(const std::string &text) {
    auto r = parse_credential_request(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? std::move(*r) : credential_request{};
}

struct match_case {
    const char *name;
    std::vector<stored> entries;
    std::string request;
    int id;  // 0: none
    bool printable_only = true;
};

TEST(GitCredential, ChoosesTheEntryThatAnswers) {
    const char *t1 = "2026-01-01 10:00:00", *t2 = "2026-02-01 10:00:00";
    const std::vector<match_case> cases = {
        {"protocol and host", {{"a", "u", "https://h.org", "p", t1}},
         "protocol=https\nhost=h.org\n", 1},
        {"other protocol", {{"a", "u", "http://h.org", "p", t1}}, "protocol=https\nhost=h.org\n",
         0},
        {"other host", {{"a", "u", "https://h.org", "p", t1}}, "protocol=https\nhost=g.org\n", 0},
        {"a host's suffix is another host", {{"a", "u", "https://evil-h.org", "p", t1}},
         "protocol=https\nhost=h.org\n", 0},
        {"host names in any case", {{"a", "u", "https://H.Org/", "p", t1}},
         "protocol=https\nhost=h.ORG\n", 1},
        {"port must agree", {{"a", "u", "https://h.org:8443", "p", t1}},
         "protocol=https\nhost=h.org\n", 0},
        {"port given on both sides", {{"a", "u", "https://h.org:8443/x", "p", t1}},
         "protocol=https\nhost=h.org:8443\n", 1},
        {"default port is no port", {{"a", "u", "https://h.org:443", "p", t1}},
         "protocol=https\nhost=h.org\n", 1},
        {"IPv6 host with port", {{"a", "u", "http://[::1]:8080/r", "p", t1}},
         "protocol=http\nhost=[::1]:8080\n", 1},
        {"IPv6 host, other port", {{"a", "u", "http://[::1]:8080/r", "p", t1}},
         "protocol=http\nhost=[::1]:8081\n", 0},
        {"URL without a protocol never matches", {{"a", "u", "h.org", "p", t1}},
         "protocol=https\nhost=h.org\n", 0},
        {"user must agree when git sends one", {{"a", "u", "https://h.org", "p", t1}},
         "protocol=https\nhost=h.org\nusername=v\n", 0},
        {"user given by git", {{"a", "u", "https://h.org", "p1", t2}, {"b", "v", "https://h.org", "p2", t1}},
         "protocol=https\nhost=h.org\nusername=v\n", 2},
        {"path ignored when git sends none",
         {{"a", "u", "https://h.org/other.git", "p", t1}}, "protocol=https\nhost=h.org\n", 1},
        {"path must be git's or above it", {{"a", "u", "https://h.org/other.git", "p", t1}},
         "protocol=https\nhost=h.org\npath=repo.git\n", 0},
        {"a path's prefix is no folder", {{"a", "u", "https://h.org/team", "p", t1}},
         "protocol=https\nhost=h.org\npath=teammate/r.git\n", 0},
        {"longest path wins over later",
         {{"a", "u", "https://h.org/team", "p", t1}, {"b", "u", "https://h.org", "p", t2}},
         "protocol=https\nhost=h.org\npath=team/r.git\n", 1},
        {"percent-encoded path", {{"a", "u", "https://h.org/my%20repo", "p", t1}},
         "protocol=https\nhost=h.org\npath=my repo\n", 1},
        {"latest modification among equals",
         {{"a", "u", "https://h.org", "p", t1}, {"b", "u", "https://h.org", "p", t2},
          {"c", "u", "https://h.org", "p", t1}},
         "protocol=https\nhost=h.org\n", 2},
        {"same time: the higher id",
         {{"a", "u", "https://h.org", "p", t1}, {"b", "u", "https://h.org", "p", t1}},
         "protocol=https\nhost=h.org\n", 2},
        {"newline in the password: skipped",
         {{"a", "u", "https://h.org", "p", t1}, {"b", "u", "https://h.org", "p\nquit=1", t2}},
         "protocol=https\nhost=h.org\n", 1},
        {"carriage return in the user: skipped", {{"a", "u\r", "https://h.org", "p", t2}},
         "protocol=https\nhost=h.org\n", 0},
        {"store and erase see them all", {{"a", "u", "https://h.org", "p\n", t2}},
         "protocol=https\nhost=h.org\n", 1, false},
        {"url= request", {{"a", "u", "https://h.org:8443/r", "p", t1}},
         "url=https://h.org:8443/r\n", 1},
        {"no host in the request", {{"a", "u", "https://h.org", "p", t1}}, "protocol=https\n", 0},
    };
    for (const auto &c : cases) {
        entry_ptr list = chain(c.entries);
        const entry *best = best_credential_match(list->next, request(c.request), c.printable_only);
        EXPECT_EQ(best != nullptr ? best->id : 0, c.id) << c.name;
    }
}

TEST(GitCredential, AnswersInTheProtocolsLines) {
    entry_ptr list = chain({{"a", "me", "https://h", "s3cret", ""}, {"b", "", "https://h", "x", ""}});
    EXPECT_EQ(std::string(credential_answer(*list->next).view()), "username=me\npassword=s3cret\n");
    EXPECT_EQ(std::string(credential_answer(*list->next->next).view()), "password=x\n");
}

TEST(GitCredential, NewEntriesMatchTheRequestThatMadeThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"protocol=https\nhost=h.org\nusername=u\npassword=p\n", "https://h.org"},
        {"protocol=http\nhost=127.0.0.1:8080\npath=r.git\nusername=u\npassword=p\n",
         "http://127.0.0.1:8080/r.git"},
        {"protocol=https\nhost=h\npath=my repo/x#1?.git\nusername=u\npassword=p\n",
         "https://h/my%20repo/x%231%3F.git"},
        {"protocol=http\nhost=[::1]:81\nusername=u\npassword=p\n", "http://[::1]:81"},
    };
    for (const auto &[text, url] : cases) {
        credential_request r = request(text);
        entry_ptr e = credential_new_entry(r);
        EXPECT_EQ(std::string(e->url), url) << text;
        EXPECT_EQ(std::string(e->title), r.host) << text;
        EXPECT_EQ(std::string(e->user), "u");
        EXPECT_EQ(std::string(e->password), "p");
        EXPECT_EQ(std::string(e->notes), stored_by_helper_note);
        EXPECT_GT(credential_match_rank(*e, r), 0u) << text;
        EXPECT_TRUE(stored_by_helper(*e, r)) << text;
    }
}

TEST(GitCredential, TellsItsOwnEntriesFromAPersons) {
    credential_request r = request("protocol=https\nhost=h.org\nusername=u\npassword=p\n");
    struct own_case {
        const char *name, *title, *user, *url, *notes;
        bool own;
    };
    const std::vector<own_case> cases = {
        {"as stored", "h.org", "u", "https://h.org", stored_by_helper_note, true},
        {"notes edited", "h.org", "u", "https://h.org", "Stored by git-credential-kesp. Mine.",
         false},
        {"no notes", "h.org", "u", "https://h.org", "", false},
        {"retitled", "My forge", "u", "https://h.org", stored_by_helper_note, false},
        {"other user", "h.org", "v", "https://h.org", stored_by_helper_note, false},
        {"other host", "h.org", "u", "https://g.org", stored_by_helper_note, false},
    };
    for (const auto &c : cases) {
        entry_ptr e(entry_new(c.title, c.user, c.url, "p", c.notes));
        EXPECT_EQ(stored_by_helper(*e, r), c.own) << c.name;
    }
}

}  // namespace
