// Reading the public half of OpenSSH private key blocks, and hiding the
// blocks from every listing, checked against what ssh-keygen makes and
// prints.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "harness/harness.h"
#include "memory/secret.h"
#include "output/display.h"
#include "output/ssh_key.h"
#include "store/entry.h"

namespace {

struct made_key {
    std::string block, fingerprint, pub;
};

made_key keygen(const harness::scratch_dir &dir, const std::string &type,
                const std::string &passphrase) {
    const std::string file = dir.file(type + (passphrase.empty() ? "" : "-enc"));
    EXPECT_EQ(harness::run_shell("ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C c -f " +
                                 file + " </dev/null")
                  .status,
              0);
    made_key k;
    k.block = harness::read_file(file);
    k.pub = harness::read_file(file + ".pub");
    std::string listed = harness::run_shell("ssh-keygen -l -E sha256 -f " + file + ".pub").output;
    std::size_t at = listed.find("SHA256:");
    k.fingerprint = listed.substr(at, listed.find(' ', at) - at);
    return k;
}

TEST(SshKey, TypeAndFingerprintAreThoseSshKeygenGives) {
    ASSERT_EQ(harness::run_shell("command -v ssh-keygen >/dev/null").status, 0)
        << "ssh-keygen is needed (openssh-client)";
    harness::scratch_dir dir;
    struct {
        std::string type, passphrase, name;
    } cases[] = {
        {"ed25519", "", "ED25519"},  {"ed25519", "pass", "ED25519"}, {"rsa", "", "RSA"},
        {"ecdsa", "pass", "ECDSA"},
    };
    for (const auto &c : cases) {
        made_key k = keygen(dir, c.type, c.passphrase);
        std::string block = k.block.substr(0, k.block.find_last_not_of('\n') + 1);
        auto key = read_openssh_key(block);
        ASSERT_TRUE(key) << c.type;
        EXPECT_EQ(key->type, c.name);
        EXPECT_EQ(key->fingerprint, k.fingerprint) << c.type;
        EXPECT_EQ(key->encrypted, !c.passphrase.empty()) << c.type;
        EXPECT_EQ(key->line() + " c\n", k.pub) << c.type;

        // In running text, with words around it: shown as type and
        // fingerprint only, with the passwords shown too.
        const std::string notes = "Laptop key\n" + k.block + "end";
        const std::string masked =
            "Laptop key\n[OpenSSH private key, " + c.name + ", " + k.fingerprint + "]\nend";
        secret_string out;
        EXPECT_TRUE(mask_openssh_keys(notes, out));
        EXPECT_EQ(std::string(out.view()), masked);
        entry_ptr e(entry_new("t", "u", "l", "pw", notes.c_str()));
        for (int show : {0, 1}) {
            secret_string printed;
            entry_printer printer;
            printer.compose(e.get(), show, printed);
            EXPECT_NE(printed.view().find("Notes: " + masked + "\n"), std::string_view::npos)
                << printed.view();
            EXPECT_EQ(printed.view().find("OPENSSH"), std::string_view::npos);
        }
    }
}

TEST(SshKey, ABlockThatCannotBeReadIsHiddenAllTheSame) {
    harness::scratch_dir dir;
    const std::string good = keygen(dir, "ed25519", "").block;
    const std::string body = good.substr(good.find('\n') + 1,
                                         good.find("-----END") - good.find('\n') - 1);
    const std::string begin = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    const std::string end = "-----END OPENSSH PRIVATE KEY-----";
    const std::string hidden = "[OpenSSH private key]";
    struct {
        std::string notes, shown;
    } cases[] = {
        // Not base64; cut short; no END marker (all the rest is hidden);
        // not an openssh-key-v1 key; a PEM key of another kind is left.
        {"a " + begin + "b@d!\n" + end + " z", "a " + hidden + " z"},
        {begin + body.substr(0, 40) + "\n" + end, hidden},
        {"x\n" + begin + body + "and the rest\nof the notes", "x\n" + hidden},
        {begin + "AAAAB3NzaC1yc2EAAAADAQABAAABAQ==\n" + end, hidden},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        secret_string out;
        EXPECT_EQ(mask_openssh_keys(c.notes, out), !c.shown.empty()) << c.notes;
        EXPECT_EQ(std::string(out.view()), c.shown) << c.notes;
    }
    // Two blocks: both hidden, the text between them kept.
    secret_string out;
    ASSERT_TRUE(mask_openssh_keys(good + "between\n" + good, out));
    EXPECT_EQ(std::string(out.view()).find("BEGIN"), std::string::npos);
    EXPECT_NE(std::string(out.view()).find("]\nbetween\n[OpenSSH private key, ED25519, SHA256:"),
              std::string::npos)
        << out.view();
}

}  // namespace
