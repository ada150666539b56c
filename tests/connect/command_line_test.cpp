#include "control/command_line.h"
#include "control/export_api.h"
#include "platform/log.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// argv points into the strings of words, so an Args must stay in place and words must not change
// once it is built.
struct Args {
    std::vector<std::wstring> words;
    std::vector<wchar_t*> argv;
    explicit Args(std::vector<std::wstring> w) : words(std::move(w)) {
        // Takes the place of the program name at index 0. It goes in before the pointers are
        // taken, since an insertion moves the strings.
        words.insert(words.begin(), L"Corvane.exe");
        for (auto& s : words) argv.push_back(&s[0]);
        argv.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
};

// The Args is gone when this returns, so the options must hold their own copies of the texts.
CMD_LINE_OPTIONS Parse(std::vector<std::wstring> words) {
    Args a(std::move(words));
    CMD_LINE_OPTIONS opts;
    ParseCommandLineOptions(a.argc(), a.argv.data(), &opts);
    return opts;
}

TEST(CommandLine, OptionsFillTheRequest) {
    // Flags in init add up, while authtype is overwritten by the last option that sets it. So -o
    // and -s give the same flags, password and PIN in either order, but AUTH_PASSWORD or AUTH_CERT
    // depending on which comes last. -k sets flags only and leaves authtype at 0.
    struct Case {
        std::vector<std::wstring> args;
        const char *host, *user, *password, *pin;
        int32_t port, authtype;
        uint32_t init;
        bool connect, quiet;
    } cases[] = {
        {{L"-h", L"127.0.0.1", L"-p", L"443", L"-u", L"alice", L"-s", L"pw", L"-d"},
         "127.0.0.1", "alice", "pw", "", 443, AUTH_PASSWORD, 0, true, false},
        // joined arguments give the same result
        {{L"-h127.0.0.1", L"-p443", L"-ualice", L"-spw", L"-d"},
         "127.0.0.1", "alice", "pw", "", 443, AUTH_PASSWORD, 0, true, false},
        {{L"-c", L"cookie", L"-dq"}, "", "", "cookie", "", 0, AUTH_COOKIE, 0, true, true},
        // -s and -c share the password; the last sets authtype
        {{L"-s", L"pw", L"-c", L"ck"}, "", "", "ck", "", 0, AUTH_COOKIE, 0, false, false},
        {{L"-k", L"1234", L"-w"}, "", "", "", "1234", 0, 0, KV_FLAG_USBKEY_PIN | KV_FLAG_USBKEY, false, false},
        {{L"-o", L"9999", L"-s", L"pw"}, "", "", "pw", "9999", 0, AUTH_PASSWORD,
         KV_FLAG_USBKEY_PIN | KV_FLAG_CERT_ONLY, false, false},
        {{L"-s", L"pw", L"-o", L"9999"}, "", "", "pw", "9999", 0, AUTH_CERT,
         KV_FLAG_USBKEY_PIN | KV_FLAG_CERT_ONLY, false, false},
        // ports: leading digits only
        {{L"-p", L"80abc"}, "", "", "", "", 80, 0, 0, false, false},
        {{L"-p", L"x80"}, "", "", "", "", 0, 0, 0, false, false},
        {{L"-p", L"99999999999"}, "", "", "", "", INT32_MAX, 0, 0, false, false},
        // unknown letters and a missing argument are skipped
        {{L"-x", L"-d", L"-h"}, "", "", "", "", 0, 0, 0, true, false},
        {{L"-:d"}, "", "", "", "", 0, 0, 0, true, false},
        // "--" ends the options; so does a word without "-" and "-" alone
        {{L"-d", L"--", L"-q"}, "", "", "", "", 0, 0, 0, true, false},
        {{L"-d", L"word", L"-q"}, "", "", "", "", 0, 0, 0, true, false},
        {{L"-d", L"-", L"-q"}, "", "", "", "", 0, 0, 0, true, false},
    };
    for (const Case& c : cases) {
        CMD_LINE_OPTIONS o = Parse(c.args);
        std::wstring name;
        for (auto& s : c.args) name += s + L" ";
        // Narrowing character by character is enough, as the arguments of these cases are plain
        // ASCII.
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_STREQ(c.host, o.conn.host);
        EXPECT_STREQ(c.user, o.conn.user);
        EXPECT_STREQ(c.password, o.conn.password);
        EXPECT_STREQ(c.pin, o.conn.pin);
        EXPECT_EQ(c.port, o.conn.port);
        EXPECT_EQ(c.authtype, o.conn.authtype);
        EXPECT_EQ(c.init, o.conn.init);
        EXPECT_EQ(c.connect, o.bConnect);
        EXPECT_EQ(c.quiet, o.bQuiet);
        // Unknown letters, a missing argument and a bad port are not refusals; only values that
        // cannot be taken count.
        EXPECT_EQ(0, o.nRefused);
    }
}

TEST(CommandLine, ValuesThatDoNotFitAreRefusedNotCut) {
    struct Case {
        wchar_t letter;
        size_t fits;  // longest value that fits
    } cases[] = {{L'h', 255}, {L'u', 63}, {L's', 127}, {L'c', 127}, {L'k', 127}, {L'o', 127}};
    for (const Case& c : cases) {
        std::wstring opt = std::wstring(L"-") + c.letter;
        CMD_LINE_OPTIONS ok = Parse({opt, std::wstring(c.fits, L'a')});
        EXPECT_EQ(0, ok.nRefused) << char(c.letter);
        // The leading -h shows that a refused second host leaves the first in place. The trailing
        // -d shows that parsing goes on after a refusal.
        CMD_LINE_OPTIONS bad = Parse({L"-h", L"keep", opt, std::wstring(c.fits + 1, L'b'), L"-d"});
        EXPECT_EQ(1, bad.nRefused) << char(c.letter);
        EXPECT_TRUE(bad.bConnect);
        // -s and -c share the password field, -k and -o the PIN field.
        const char* field = c.letter == L'h'   ? bad.conn.host
                            : c.letter == L'u' ? bad.conn.user
                            : c.letter == L's' || c.letter == L'c' ? bad.conn.password
                                                                    : bad.conn.pin;
        EXPECT_EQ(c.letter == L'h' ? std::string("keep") : std::string(), std::string(field)) << char(c.letter);
        // A refused password or PIN leaves authtype and flags alone.
        EXPECT_EQ(0, bad.conn.authtype);
        EXPECT_EQ(0u, bad.conn.init);
    }
}

// "??????" or a best-fit look-alike would log in as someone else or count a wrong password.
TEST(CommandLine, CredentialsTheCodePageCannotCarryAreRefused) {
    ASSERT_EQ(GetACP(), 1252u) << "the values are chosen for the Western code page of the test prefix";
    // The first value is Cyrillic, which 1252 lacks entirely. The second starts with A with
    // macron, which a best-fit conversion would turn into a plain A. Its literal is split because
    // d and a are hex digits and would otherwise join the escape.
    const std::wstring values[] = {L"\x043F\x0430\x0440\x043E\x043B\x044C", L"\x0100" L"da"};
    for (wchar_t letter : {L'u', L's', L'c', L'k', L'o'}) {
        for (const std::wstring& value : values) {
            std::wstring opt = std::wstring(L"-") + letter;
            CMD_LINE_OPTIONS o = Parse({opt, value, L"-d"});
            EXPECT_EQ(1, o.nRefused) << char(letter);
            EXPECT_EQ(letter, o.chRefused) << char(letter);
            EXPECT_TRUE(o.bRefusedNotExact) << char(letter);
            EXPECT_STREQ("", o.conn.user);
            EXPECT_STREQ("", o.conn.password);
            EXPECT_STREQ("", o.conn.pin);
        }
        CMD_LINE_OPTIONS plain = Parse({std::wstring(L"-") + letter, L"plain1", L"-d"});
        EXPECT_EQ(0, plain.nRefused) << char(letter);
        EXPECT_EQ(0, plain.chRefused) << char(letter);
    }
    // 64 characters are one too many for -u, and -s fails for its characters. Both count, but the
    // letter and the reason kept are those of the first, so bRefusedNotExact stays false.
    CMD_LINE_OPTIONS tooLong = Parse({L"-u", std::wstring(64, L'u'), L"-s", L"\x043F"});
    EXPECT_EQ(2, tooLong.nRefused);
    EXPECT_EQ(L'u', tooLong.chRefused) << "the first refusal is the one shown";
    EXPECT_FALSE(tooLong.bRefusedNotExact);
}

TEST(CommandLine, RefusedSecretsAreNotLogged) {
    // The log is shared by the whole process, so lines of earlier tests must go first.
    ClearLogLines();
    Parse({L"-s", std::wstring(200, L'S') + L"secretvalue"});
    wchar_t* lines = GetLogLines();
    ASSERT_NE(nullptr, lines);
    std::wstring text(lines);
    // The caller owns the buffer from GetLogLines and releases it with free.
    free(lines);
    // Shows that the refusal did reach the log, without which the next check would prove nothing.
    EXPECT_NE(std::wstring::npos, text.find(L"-s refused"));
    EXPECT_EQ(std::wstring::npos, text.find(L"secretvalue"));
}

TEST(CommandLine, GetOptWalksClusters) {
    Args a({L"-dqw", L"-hhost", L"rest"});
    // The scan position is a global; zero starts a new scan whatever an earlier parse left there.
    g_nOptInd = 0;
    std::wstring seen;
    for (int c; (c = GetOptW(a.argc(), a.argv.data(), g_szCmdOptions)) != -1;) {
        seen += static_cast<wchar_t>(c);
        if (c == 'h') { EXPECT_STREQ(L"host", g_pszOptArg); }
    }
    EXPECT_EQ(L"dqwh", seen);
    // At the end of the options g_pszOptArg holds the word that stopped the scan, and g_nOptInd
    // its index: 0 is the program, 1 the cluster, 2 -hhost, 3 rest.
    EXPECT_STREQ(L"rest", g_pszOptArg);
    EXPECT_EQ(3, g_nOptInd);
}

TEST(CommandLine, SecondOfTwoArgumentsNamesTheConfiguration) {
    Args a({L"ignored", L"C:\\cfg\\Corvane.xml"});
    // Cleared first, so that the 1 checked below can only come from this call.
    g_bXmlLocation = 0;
    ProcessCommandLine2(a.argc(), a.argv.data());
    EXPECT_EQ(1, g_bXmlLocation);
    EXPECT_STREQ("C:\\cfg\\Corvane.xml", g_szXmlLocation);
}

TEST(CommandLine, AConfigurationPathThatCannotBeTakenIsRefusedForWhatItIs) {
    struct Case {
        std::wstring path;
        const wchar_t* pszSaid;
    } cases[] = {
        {L"", L"is empty"},
        {L"C:\\" + std::wstring(300, L'c') + L".xml", L"is too long"},
    };
    const BYTE bWasExport = g_objExportAPI.m_bExportMode;
    g_objExportAPI.m_bExportMode = 1;  // no message box in a test
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pszSaid);
        Args a({L"ignored", c.path});
        g_bXmlLocation = 0;
        ClearLogLines();
        EXPECT_EQ(-1, ProcessCommandLine2(a.argc(), a.argv.data()));
        EXPECT_EQ(0, g_bXmlLocation);
        wchar_t* lines = GetLogLines();
        ASSERT_NE(nullptr, lines);
        std::wstring text(lines);
        free(lines);
        EXPECT_NE(std::wstring::npos, text.find(std::wstring(L"configuration file path on the command line ") + c.pszSaid))
            << text;
    }
    g_objExportAPI.m_bExportMode = bWasExport;
}

}  // namespace
