/*
 * Encodes notification messages, decodes them whole, cut short or altered, and checks the fields,
 * lengths and refusals that come back. NotifyFixedLength and HasFixedFields tell how many leading
 * bytes must be there before the fields can be read. The decoders return false when those bytes
 * are missing, yet still succeed when only the text or records behind them are cut. No state
 * passes between tests, but within a test one output structure is often decoded into repeatedly,
 * so each decode has to replace what the last one left.
 */
#include "control/messages.h"
#include "control/notify_messages.h"
#include <gtest/gtest.h>
#include <algorithm>

namespace {

std::vector<BYTE> Bytes(std::initializer_list<int> v) {
    std::vector<BYTE> out;
    for (int b : v) out.push_back(static_cast<BYTE>(b));
    return out;
}

TEST(NotifyMessages, FixedLengthsByType) {
    struct Case {
        std::vector<BYTE> msg;
        // Counted from the type byte: 1 means nothing fixed follows it. For QM_INFO the length
        // depends on the second byte as well, 2 in general but 10 for INFO_PREFER_SERVER_IP.
        size_t fixed;
    } cases[] = {
        {Bytes({QM_STATUS}), 5},
        {Bytes({QM_PASSWORD_INFO, 1}), 5},
        {Bytes({QM_SMS_AUTH}), 5},
        {Bytes({QM_RSA_PIN_STATUS}), 5},
        {Bytes({QM_TWO_STEP_VERIFY}), 5},
        {Bytes({QM_TWO_STEP_PROMPT}), 5},
        {Bytes({QM_INFO}), 2},
        {Bytes({QM_INFO, INFO_URL}), 2},
        {Bytes({QM_INFO, INFO_PREFER_SERVER_IP}), 10},
        {Bytes({QM_PEER_SERVER_LIST}), 2},
        {Bytes({9}), 1},
        {Bytes({15}), 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fixed, NotifyFixedLength(c.msg.data(), c.msg.size())) << int(c.msg[0]);
        // A message holds its fixed fields from exactly that length on, not one byte earlier.
        std::vector<BYTE> whole = c.msg;
        // The calls below are told that c.fixed bytes exist, so the buffer is padded to at least
        // that: a lone QM_STATUS byte grows to 5.
        whole.resize(std::max(whole.size(), c.fixed), 0);
        EXPECT_TRUE(HasFixedFields(whole.data(), c.fixed)) << int(c.msg[0]);
        EXPECT_FALSE(HasFixedFields(whole.data(), c.fixed - 1)) << int(c.msg[0]);
    }
    auto status = EncodeStatusMessage(13);
    EXPECT_TRUE(HasFixedFields(status.data(), status.size()));
    EXPECT_FALSE(HasFixedFields(status.data(), 4));
    // No message at all must be refused before the type byte is read.
    EXPECT_FALSE(HasFixedFields(nullptr, 0));
}

TEST(NotifyMessages, StatusCodeAndText) {
    auto m = EncodeStatusMessage(1045, L"10:30");
    // One type byte and a four-byte code, then five characters and a terminator of two bytes each.
    ASSERT_EQ(5u + 12u, m.size());
    STATUS_MESSAGE s;
    ASSERT_TRUE(DecodeStatusMessage(m.data(), m.size(), &s));
    EXPECT_EQ(1045, s.nCode);
    EXPECT_EQ(L"10:30", s.szText);
    // Text without its terminator stops at the message's end; an odd byte is dropped.
    ASSERT_TRUE(DecodeStatusMessage(m.data(), 5 + 5, &s));
    // Of the five text bytes passed, four make "1" and "0"; the fifth is half a character.
    EXPECT_EQ(L"10", s.szText);
    // Long texts are bounded.
    auto big = EncodeStatusMessage(1062, std::wstring(1000, L'x'));
    ASSERT_TRUE(DecodeStatusMessage(big.data(), big.size(), &s));
    EXPECT_EQ(STATUS_TEXT_MAX, s.szText.size());
    EXPECT_FALSE(DecodeStatusMessage(m.data(), 4, &s));
    auto neg = EncodeStatusMessage(-1);
    ASSERT_TRUE(DecodeStatusMessage(neg.data(), neg.size(), &s));
    EXPECT_EQ(-1, s.nCode);
    // An empty text adds no terminator, so the message ends after the code.
    EXPECT_EQ(Bytes({7, 0xFF, 0xFF, 0xFF, 0xFF}), neg);
}

TEST(NotifyMessages, InfoSubtypes) {
    INFO_NOTIFICATION info;
    auto offer = EncodePreferServerIP(0x0100007F, htonl(8443));
    // Type and subtype, then four bytes each for address and port. Both values are handed over in
    // network byte order and come back unchanged.
    ASSERT_EQ(10u, offer.size());
    ASSERT_TRUE(DecodeInfoMessage(offer.data(), offer.size(), &info));
    EXPECT_EQ(INFO_PREFER_SERVER_IP, info.bSubtype);
    EXPECT_EQ(0x0100007Fu, info.dwAddress);
    EXPECT_EQ(8443u, ntohl(info.dwPort));
    EXPECT_FALSE(DecodeInfoMessage(offer.data(), 9, &info));

    auto url = EncodeInfoText(INFO_URL, "https://portal.example.com/");
    ASSERT_TRUE(DecodeInfoMessage(url.data(), url.size(), &info));
    // The text is a pointer with a length, so the string is built from both and does not rely on a
    // terminator.
    EXPECT_EQ(std::string("https://portal.example.com/"), std::string(info.text.pData, info.text.nLength));
    // A terminator inside the message ends the text.
    url.insert(url.begin() + 7, 0);
    ASSERT_TRUE(DecodeInfoMessage(url.data(), url.size(), &info));
    // Index 7 is two header bytes plus the five characters of "https", which are all that remains
    // before the inserted zero.
    EXPECT_EQ(5u, info.text.nLength);
    auto bare = EncodeInfoSubtype(INFO_HOST_CHECK_FAILED);
    ASSERT_TRUE(DecodeInfoMessage(bare.data(), bare.size(), &info));
    EXPECT_EQ(0u, info.text.nLength);
    EXPECT_FALSE(DecodeInfoMessage(bare.data(), 1, &info));
}

TEST(NotifyMessages, PasswordInfo) {
    auto m = EncodePasswordInfo(PWD_INFO_CHANGE_URL, "https://x/\xE5\xAF\x86");
    PASSWORD_INFO_MESSAGE p;
    ASSERT_TRUE(DecodePasswordInfo(m.data(), m.size(), &p));
    EXPECT_EQ(PWD_INFO_CHANGE_URL, p.nCode);
    EXPECT_EQ(13u, p.text.nLength);
    ASSERT_TRUE(DecodePasswordInfo(m.data(), 5, &p));
    EXPECT_EQ(0u, p.text.nLength);
}

PEER_SERVER Peer(int type, const char* host, uint16_t port) {
    // Zeroed first, so that whichever of address and host the type does not use stays empty in the
    // encoded record.
    PEER_SERVER p = {};
    p.nType = type;
    if (type == PEER_TYPE_ADDRESS)
        p.dwAddress = inet_addr(host);
    else
        strcpy(p.szHost, host);
    p.wPort = port;
    return p;
}

TEST(NotifyMessages, PeerServerListKeepsWholeRecordsOnly) {
    std::vector<PEER_SERVER> six;
    for (int i = 0; i < 6; ++i) six.push_back(Peer(i % 2 ? PEER_TYPE_HOST : PEER_TYPE_ADDRESS, "10.0.0.1", 440 + i));
    auto m = EncodePeerServerList(six);
    // Type and count take two bytes, then each record has a fixed 140, with the port in its last
    // two.
    ASSERT_EQ(2u + 6 * 140, m.size());
    EXPECT_EQ(0xB8, m[2 + 138]);  // port 440, little-endian
    EXPECT_EQ(0x01, m[2 + 139]);
    PEER_LIST_MESSAGE list;
    ASSERT_TRUE(DecodePeerServerList(m.data(), m.size(), &list));
    EXPECT_EQ(6, list.nAnnounced);
    ASSERT_EQ(6u, list.vecServers.size());
    EXPECT_EQ(441, list.vecServers[1].wPort);
    EXPECT_EQ(PEER_TYPE_HOST, list.vecServers[1].nType);
    // A count larger than the records sent: only the whole ones.
    ASSERT_TRUE(DecodePeerServerList(m.data(), 2 + 2 * 140 + 139, &list));
    // nAnnounced repeats the count byte even when fewer records arrive, so loops must go by
    // vecServers.size(). Here 421 bytes hold two whole records and 139 bytes of a third.
    EXPECT_EQ(6, list.nAnnounced);
    EXPECT_EQ(2u, list.vecServers.size());
    auto claim = EncodePeerServerList({}, 200);
    ASSERT_TRUE(DecodePeerServerList(claim.data(), claim.size(), &list));
    EXPECT_EQ(0u, list.vecServers.size());
    EXPECT_FALSE(DecodePeerServerList(m.data(), 1, &list));
}

TEST(NotifyMessages, TwoStepPromptBound) {
    TWO_STEP_PROMPT_MESSAGE t;
    // 515 bytes: 254 characters and the terminator (or 255 without one) fit the 256-character field.
    auto fits = EncodeTwoStepPrompt(7, std::wstring(254, L'p'));
    ASSERT_EQ(515u, fits.size());
    ASSERT_TRUE(DecodeTwoStepPrompt(fits.data(), fits.size(), &t));
    EXPECT_TRUE(t.bPromptValid);
    EXPECT_EQ(254u, t.szPrompt.size());
    EXPECT_EQ(7, t.nCode);
    auto unterminated = EncodeTwoStepPrompt(7, std::wstring(255, L'p'));
    // Cutting the 517 encoded bytes to 515 removes just the terminator.
    ASSERT_TRUE(DecodeTwoStepPrompt(unterminated.data(), 515, &t));
    EXPECT_TRUE(t.bPromptValid);
    EXPECT_EQ(255u, t.szPrompt.size());
    auto big = EncodeTwoStepPrompt(8, std::wstring(255, L'p'));
    ASSERT_EQ(517u, big.size());
    ASSERT_TRUE(DecodeTwoStepPrompt(big.data(), big.size(), &t));
    EXPECT_FALSE(t.bPromptValid);
    // The structure still held 255 characters from the decode before, so an oversized prompt must
    // also clear the old one. The decode itself succeeds, and the code stays usable.
    EXPECT_TRUE(t.szPrompt.empty());
    EXPECT_EQ(8, t.nCode);
}

TEST(NotifyMessages, InfoReply) {
    BYTE reply[8] = {};
    DWORD n = 1;
    EncodeInfoReply(INFO_PREFER_SERVER_IP, 1, reply, &n);
    EXPECT_EQ(6u, n);
    // Type and subtype are followed by the result as four little-endian bytes, which makes the six
    // reported in n.
    EXPECT_EQ(Bytes({6, 1, 1, 0, 0, 0}), std::vector<BYTE>(reply, reply + 6));
}

}  // namespace
