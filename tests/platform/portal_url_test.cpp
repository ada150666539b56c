// Portal title parsing and the address check in front of the browser.
#include "platform/log.h"
#include "platform/portal_url.h"
#include "platform/text.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <string>

TEST(PortalUrl, ParsesBothTitles) {
    // Set beforehand so that the 0 below shows that parsing resets it.
    g_bUrlMenuShown = 1;
    // The English title has an ampersand of its own. It ends at the whole "&zh=$" marker and not
    // at the first ampersand.
    EXPECT_EQ(ParseUrlTitle("en=$Portal & more&zh=$\xe9\x97\xa8\xe6\x88\xb7"), 0);
    EXPECT_STREQ(g_szUrlTitleEn, "Portal & more");
    EXPECT_GT(strlen(g_szUrlTitleZh), 0u);
    EXPECT_EQ(g_bUrlMenuShown, 0);
}

TEST(PortalUrl, MissingMarkerLeavesTitlesEmpty) {
    // Old text must not survive a failed parse, so both titles are emptied even when the result is
    // -1.
    strcpy(g_szUrlTitleEn, "old");
    EXPECT_EQ(ParseUrlTitle("en=$Portal only"), -1);
    EXPECT_STREQ(g_szUrlTitleEn, "");
    EXPECT_STREQ(g_szUrlTitleZh, "");
    EXPECT_EQ(ParseUrlTitle(nullptr), -1);
    // Chinese marker first: no crash, no English title.
    EXPECT_EQ(ParseUrlTitle("&zh=$zh text en=$en"), 0);
    // The result is still 0, so a caller can get success together with an empty title.
    EXPECT_STREQ(g_szUrlTitleEn, "");
}

TEST(PortalUrl, LongTitlesAreBounded) {
    std::string longTitle(400, 'x');
    EXPECT_EQ(ParseUrlTitle(("en=$" + longTitle + "&zh=$" + longTitle).c_str()), 0);
    // 400 characters are cut to 127 in each title, and the long English one doesn't keep the
    // Chinese one from being found.
    EXPECT_EQ(strlen(g_szUrlTitleEn), 127u);
    EXPECT_EQ(strlen(g_szUrlTitleZh), 127u);
}

TEST(PortalUrl, OnlyPlainWebAddressesAreOpened) {
    struct Case {
        const char* pszUrl;
        bool bSafe;
    } const cases[] = {
        {"http://portal.example.com/", true},
        {"HTTPS://portal.example.com:8443/a?b=1&c=2", true},
        {"http://", false},
        {"ftp://portal.example.com/", false},
        {"file:///C:/Windows/win.ini", false},
        {"javascript:alert(1)", false},
        {"http://a b", false},
        {"http://a\"-new", false},
        {"http://a'x", false},
        {"http://a\tb", false},
        {"", false},
    };
    // The narrow and the wide check have to agree on every address.
    for (const Case& c : cases) {
        EXPECT_EQ(IsSafeWebUrl(c.pszUrl, 256), c.bSafe) << c.pszUrl;
        wchar_t wsz[300];
        MultiByteToWideChar(CP_ACP, 0, c.pszUrl, -1, wsz, 300);
        EXPECT_EQ(IsSafeWebUrlW(wsz, 300), c.bSafe) << c.pszUrl;
    }
    // The eight characters fill the array, so there is no terminator within the given size and the
    // address is refused.
    char unterminated[8];
    memcpy(unterminated, "http://a", 8);
    EXPECT_FALSE(IsSafeWebUrl(unterminated, sizeof(unterminated)));
    EXPECT_FALSE(IsSafeWebUrl(nullptr, 256));

    InitLog(nullptr);
    // With the ring emptied, the message found below must come from this call.
    ClearLogLines();
    EXPECT_FALSE(OpenWebAddress("file:///C:/x", 256));
    EXPECT_NE(corvane::test::GetLogText().find(L"Refused to open an address that is not a web address"),
              std::wstring::npos);
}
