// kesp-browser driven over pipes as the browser drives it: framed requests
// on standard input, framed replies compared byte for byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness/harness.h"

namespace {

const std::string version = "3000003";

std::string frame(const std::string &json) {
    auto length = static_cast<std::uint32_t>(json.size());
    return std::string(reinterpret_cast<const char *>(&length), 4) + json;
}

std::string frames(const std::vector<std::string> &messages) {
    std::string out;
    for (const auto &m : messages) out += frame(m);
    return out;
}

// The replies in `out`; a failure when a frame is cut short or left over.
std::vector<std::string> replies(const std::string &out) {
    std::vector<std::string> result;
    std::size_t at = 0;
    while (at < out.size()) {
        std::uint32_t length = 0;
        EXPECT_GE(out.size() - at, 4u) << "a header cut short";
        if (out.size() - at < 4) break;
        std::memcpy(&length, out.data() + at, 4);
        EXPECT_LE(length, out.size() - at - 4) << "a reply cut short";
        result.push_back(out.substr(at + 4, length));
        at += 4 + length;
    }
    return result;
}

bool wrapped() { return harness::wrapped_run(); }

struct host_run {
    int status;
    std::vector<std::string> replies;
    std::string err;
};

host_run serve(const harness::sandbox &box, const std::string &input) {
    auto r = box.run_program(harness::built_program("kesp-browser"),
                             {"/home/x/.mozilla/native-messaging-hosts/com.github.browserpass.native.json",
                              "browserpass@maximbaz.com"},
                             input);
    return {r.status, replies(r.out), r.err};
}

std::string error_reply(int code, const std::string &message) {
    return "{\"status\":\"error\",\"code\":" + std::to_string(code) + ",\"version\":" + version +
           ",\"params\":{\"message\":\"" + message + "\"}}";
}

std::string ok(const std::string &data) {
    return "{\"status\":\"ok\",\"version\":" + version + ",\"data\":" + data + "}";
}

const std::string configure = R"({"settings":{"stores":{}},"action":"configure"})";
const std::string list = R"({"settings":{"stores":{"default":{"id":"default"}}},"action":"list"})";
std::string fetch(const std::string &file) {
    return R"({"settings":{"stores":{"default":{}}},"action":"fetch","storeId":"default","file":")" + file +
           "\"}";
}
const std::string echo = R"({"action":"echo","echoResponse":"still here"})";

TEST(KespBrowser, ConfiguresListsAndFetchesTheActiveDatabase) {
    harness::sandbox box;
    std::string db = box.path("vault.sqlite");
    harness::make_database(box, db,
                           {{"forge", "alice", "https://git.example.com/login", "pw1",
                             "otpauth://totp/forge?secret=JBSWY3DP\npassword: old"},
                            {"mail", "", "mail.example.org", "pw2", ""},
                            {"no url", "bob", "", "pw3", ""},
                            {"second", "alice", "https://git.example.com/", "pw4", ""}});
    auto run = serve(box, frames({configure, list, fetch("git.example.com/alice.gpg"),
                                  fetch("mail.example.org/mail.gpg"), fetch("git.example.com/alice (4).gpg")}));
    EXPECT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.replies.size(), 5u);
    EXPECT_EQ(run.replies[0],
              ok(R"({"defaultStore":{"path":"kesp","settings":"{}"},"storeSettings":{}})"));
    EXPECT_EQ(run.replies[1], ok(R"({"files":{"default":["git.example.com/alice.gpg",)"
                                 R"("mail.example.org/mail.gpg","git.example.com/alice (4).gpg"]}})"));
    EXPECT_EQ(run.replies[2], ok(R"({"contents":"pw1\nlogin: alice\nurl: https://git.example.com/login\n)"
                                 R"(otpauth://totp/forge?secret=JBSWY3DP\nnotes: password: old\n"})"));
    EXPECT_EQ(run.replies[3], ok(R"({"contents":"pw2\nlogin: \nurl: mail.example.org\n"})"));
    EXPECT_EQ(run.replies[4], ok(R"({"contents":"pw4\nlogin: alice\nurl: https://git.example.com/\n"})"));
    EXPECT_EQ(run.err, "");
    // The extension's own store id keys the list.
    run = serve(box, frame(R"({"settings":{"stores":{"work":{}}},"action":"list"})"));
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_NE(run.replies[0].find(R"({"files":{"work":[)"), std::string::npos) << run.replies[0];
}

TEST(KespBrowser, APrivateKeyInTheNotesNeverReachesTheBrowser) {
    harness::sandbox box;
    std::string db = box.path("vault.sqlite");
    harness::make_database(box, db,
                           {{"server", "root", "https://ssh.example.net", "passphrase",
                             "host key below\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA\n"
                             "-----END OPENSSH PRIVATE KEY-----\nafter"}});
    auto run = serve(box, frame(fetch("ssh.example.net/root.gpg")));
    ASSERT_EQ(run.replies.size(), 1u) << run.err;
    EXPECT_EQ(run.replies[0], ok(R"({"contents":"passphrase\nlogin: root\nurl: https://ssh.example.net\n)"
                                 R"(host key below\n[OpenSSH private key]\nafter\n"})"));
}

struct hostile_case {
    const char *name;
    std::string message;
    std::string reply;
};

// Each one answered by an error, after which the host still serves.
TEST(KespBrowser, HostileRequestsGetAnErrorAndTheHostGoesOn) {
    harness::sandbox box;
    harness::make_database(box, box.path("vault.sqlite"), {{"forge", "alice", "https://h.example", "pw", ""}});
    std::vector<hostile_case> cases = {
        {"empty", "", error_reply(11, "The request is no JSON.")},
        {"no JSON", "{\"action\":", error_reply(11, "The request is no JSON.")},
        {"no UTF-8", "{\"action\":\"\xff\"}", error_reply(11, "The request is no JSON.")},
        {"no object", "[\"list\"]", error_reply(11, "The request is no JSON object.")},
        {"no action", "{}", error_reply(11, "The request names no action.")},
        {"unknown action", R"({"action":"delete"})", error_reply(12, "kesp-browser does not know the action delete.")},
        {"fetch without a file", R"({"action":"fetch"})", error_reply(11, "The request names no file.")},
        {"no such entry", fetch("h.example/bob.gpg"), error_reply(15, "No kesp entry is named h.example/bob.gpg.")},
        {"a path", fetch("../../etc/passwd"), error_reply(15, "No kesp entry is named ../../etc/passwd.")},
        {"deep", std::string(100000, '['), error_reply(11, "The request is no JSON.")},
    };
    if (wrapped()) cases.resize(3);
    for (const auto &c : cases) {
        auto run = serve(box, frames({c.message, echo}));
        EXPECT_EQ(run.status, 0) << c.name;
        ASSERT_EQ(run.replies.size(), 2u) << c.name;
        EXPECT_EQ(run.replies[0], c.reply) << c.name;
        EXPECT_EQ(run.replies[1], ok("\"still here\"")) << c.name;
    }
}

TEST(KespBrowser, AMessageOverOneMebibyteOrCutShortEndsTheHost) {
    harness::sandbox box;
    harness::make_database(box, box.path("vault.sqlite"), {});
    // The length alone is enough: the host answers before it reads more.
    std::string too_long = frame(std::string(1 << 20, ' ')).substr(0, 4);
    too_long[0] = 1;  // one byte over in little-endian; far over otherwise
    auto run = serve(box, too_long + "{}");
    EXPECT_EQ(run.status, 1);
    ASSERT_EQ(run.replies.size(), 1u);
    EXPECT_EQ(run.replies[0], error_reply(10, "The request is too long."));
    // Exactly the limit is read (and is no JSON).
    run = serve(box, frame(std::string(1 << 20, ' ')) + frame(echo));
    ASSERT_EQ(run.replies.size(), 2u);
    EXPECT_EQ(run.replies[0], error_reply(11, "The request is no JSON."));
    // Cut short: nothing to answer, and no wait for the rest.
    for (const std::string &cut : {std::string("\x05\x00", 2), frame(echo).substr(0, 10)}) {
        run = serve(box, cut);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(run.replies.empty());
    }
    EXPECT_EQ(serve(box, "").status, 0);
}

TEST(KespBrowser, AnAnswerTooLongForTheBrowserIsAnError) {
    harness::sandbox box;
    harness::make_database(box, box.path("vault.sqlite"),
                           {{"big", "alice", "https://h.example", "pw", std::string(1 << 20, 'n')}});
    auto run = serve(box, frames({fetch("h.example/alice.gpg"), list}));
    ASSERT_EQ(run.replies.size(), 2u);
    EXPECT_EQ(run.replies[0], error_reply(16, "The answer is too long for the browser."));
    EXPECT_EQ(run.replies[1], ok(R"({"files":{"default":["h.example/alice.gpg"]}})"));
}

TEST(KespBrowser, LockedItSaysHowToUnlockAndGivesNothing) {
    harness::sandbox box;
    std::string db = box.path("vault.sqlite");
    harness::make_database(box, db, {{"forge", "alice", "https://h.example", "pw", ""}});
    ASSERT_EQ(harness::encrypt(box, "master").status, 0);
    std::string locked = error_reply(13, "The database " + db +
                                             " is encrypted; run kesp-agent unlock to use it in the browser.");
    auto run = serve(box, frames({configure, list, fetch("h.example/alice.gpg"), echo}));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.replies, (std::vector<std::string>{locked, locked, locked, ok("\"still here\"")}));
    EXPECT_TRUE(harness::is_container(db));
    // No active database at all.
    harness::sandbox empty;
    run = serve(empty, frame(list));
    EXPECT_EQ(run.replies, (std::vector<std::string>{error_reply(14, "No decrypted database found.")}));
}

TEST(KespBrowser, RandomMessagesNeverCrashOrHang) {
    if (wrapped()) GTEST_SKIP() << "the hostile cases above run under the wrapper";
    harness::sandbox box;
    harness::make_database(box, box.path("vault.sqlite"), {{"forge", "alice", "https://h.example", "pw", ""}});
    std::mt19937 random(39);
    const std::vector<std::string> pieces = {"{", "}", "[", "]", "\"action\"", ":", ",", "\"list\"",
                                             "\"fetch\"", "\"file\"", "\"settings\"", "\"stores\"",
                                             "\"\\u0000\"", "\xff", "1e999", "null", "\"h.example/alice.gpg\""};
    for (int round = 0; round < 20; ++round) {
        std::vector<std::string> messages;
        for (int m = 0; m < 10; ++m) {
            std::string text;
            for (int k = random() % 12; k > 0; --k) text += pieces[random() % pieces.size()];
            messages.push_back(text);
        }
        messages.push_back(echo);
        auto run = serve(box, frames(messages));
        EXPECT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.replies.size(), messages.size());
        EXPECT_EQ(run.replies.back(), ok("\"still here\""));
        for (const auto &r : run.replies) EXPECT_EQ(r.rfind("{\"status\":\"", 0), 0u) << r;
    }
}

TEST(KespBrowser, InstallWritesTheManifestsAndUninstallRemovesThem) {
    harness::sandbox box;
    const std::string program = harness::built_program("kesp-browser");
    char resolved[4096];
    ASSERT_NE(::realpath(program.c_str(), resolved), nullptr);
    const std::string firefox = box.home() + "/.mozilla/native-messaging-hosts/com.github.browserpass.native.json";
    const std::string chromium = box.home() + "/.config/chromium/NativeMessagingHosts/com.github.browserpass.native.json";

    auto r = box.run_program(program, {"install", "--firefox"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote " + firefox + " for Firefox.\n");
    EXPECT_EQ(harness::read_file(firefox),
              "{\n  \"name\": \"com.github.browserpass.native\",\n"
              "  \"description\": \"kesp's passwords for the browserpass extension\",\n"
              "  \"path\": \"" + std::string(resolved) + "\",\n  \"type\": \"stdio\",\n"
              "  \"allowed_extensions\": [\"browserpass@maximbaz.com\"]\n}\n");
    EXPECT_FALSE(harness::exists(chromium));
    r = box.run_program(program, {"install"});
    EXPECT_EQ(r.out, "Wrote " + firefox + " for Firefox.\nWrote " + chromium + " for Chromium.\n");
    EXPECT_NE(harness::read_file(chromium).find(
                  "\"allowed_origins\": [\"chrome-extension://klfoddkbhleoaabpmiigbmpbjfljimgb/\""),
              std::string::npos);

    r = box.run_program(program, {"uninstall", "--chromium"});
    EXPECT_EQ(r.out, "Removed " + chromium + ".\n");
    EXPECT_TRUE(harness::exists(firefox));
    // Another program's manifest is neither replaced nor removed.
    const std::string other = "{\"name\":\"com.github.browserpass.native\",\"path\":\"/usr/lib/other-host\"}";
    harness::write_file(chromium, other);
    r = box.run_program(program, {"install", "--chromium"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, chromium + " starts another program; kesp-browser leaves it alone.\n");
    r = box.run_program(program, {"uninstall"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Removed " + firefox + ".\n");
    EXPECT_EQ(harness::read_file(chromium), other);
    EXPECT_FALSE(harness::exists(firefox));
    // Nothing installed: nothing to do.
    EXPECT_EQ(box.run_program(program, {"uninstall", "--firefox"}).status, 0);

    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"install", "extra"}, {"--bogus"}})
        EXPECT_EQ(box.run_program(program, args).status, 2);
}

}  // namespace
