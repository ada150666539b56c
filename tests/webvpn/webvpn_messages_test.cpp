// The web-control messages decoded and encoded without the pipe.
#include "control/messages.h"
#include "control/webvpn_messages.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// Every text field and number gets a value, so a field lost or moved in encoding shows up in the
// round trip.
CONN_INFO SampleRequest() {
    CONN_INFO conn;
    strcpy(conn.host, "vpn.example.com");
    conn.port = 443;
    conn.authtype = AUTH_PASSWORD;
    conn.init = KV_FLAG_USBKEY_PIN | KV_FLAG_GM;
    strcpy(conn.user, "bob");
    strcpy(conn.password, "cookie");
    strcpy(conn.pin, "1234");
    return conn;
}

// The buffer has exactly the size of a connect message, and the encoder must report that it filled
// all of it.
std::vector<BYTE> Message(const CONN_INFO& conn) {
    std::vector<BYTE> msg(WEBVPN_CONNECT_MSG_SIZE);
    EXPECT_EQ(WEBVPN_CONNECT_MSG_SIZE, EncodeWebConnectRequest(conn, msg.data(), msg.size()));
    return msg;
}

TEST(WebVpnMessages, ConnectRequestRoundTrips) {
    std::vector<BYTE> msg = Message(SampleRequest());
    // One type byte plus 588 bytes of CONN_INFO: 256 + 64 + 128 + 128 for the texts and 12 for the
    // numbers.
    ASSERT_EQ(589u, msg.size());
    EXPECT_EQ(QM_CONNECT, msg[0]);
    // Little-endian port at offset 1 + 256.
    EXPECT_EQ(0xBB, msg[257]);
    EXPECT_EQ(0x01, msg[258]);
    CONN_INFO out;
    ASSERT_TRUE(DecodeWebConnectRequest(msg.data(), msg.size(), &out));
    // Compares whole structures, including the bytes after each terminator, with the message body
    // that follows the type byte.
    EXPECT_EQ(0, memcmp(&out, &msg[1], sizeof(out)));
}

TEST(WebVpnMessages, WrongSizesAndTypesAreRefused) {
    std::vector<BYTE> msg = Message(SampleRequest());
    // 588 and 590 lie one byte either side of the valid 589.
    const size_t kSizes[] = {0, 1, 2, 300, 588, 590, 4096};
    for (size_t n : kSizes) {
        std::vector<BYTE> m(n, 0);
        // Whatever fits of a valid message is kept and the rest is zero. From one byte up the type
        // is therefore right, and only the size can cause the refusal.
        std::copy(msg.begin(), msg.begin() + std::min(n, msg.size()), m.begin());
        CONN_INFO out;
        EXPECT_FALSE(DecodeWebConnectRequest(m.data(), m.size(), &out)) << n;
        EXPECT_EQ(0, out.port) << n;
    }
    // Now the size is right and only the type is wrong.
    msg[0] = QM_INQUERY;
    CONN_INFO out;
    EXPECT_FALSE(DecodeWebConnectRequest(msg.data(), msg.size(), &out));
    // The length is valid here, so the null pointer itself has to be noticed.
    EXPECT_FALSE(DecodeWebConnectRequest(nullptr, 589, &out));
}

TEST(WebVpnMessages, TextWithoutTerminatorInItsFieldIsRefused) {
    struct Field {
        size_t nOffset, nSize;
    };
    const Field kFields[] = {{offsetof(CONN_INFO, host), 256},
                             {offsetof(CONN_INFO, user), 64},
                             {offsetof(CONN_INFO, password), 128},
                             {offsetof(CONN_INFO, pin), 128}};
    for (const Field& f : kFields) {
        std::vector<BYTE> msg = Message(SampleRequest());
        // Fills the field to its last byte; the extra 1 skips the type byte.
        memset(&msg[1 + f.nOffset], 'x', f.nSize);
        CONN_INFO out;
        EXPECT_FALSE(DecodeWebConnectRequest(msg.data(), msg.size(), &out)) << f.nOffset;
        // The password is checked whichever field was bad, so a fault in pin must also discard the
        // fields before it.
        EXPECT_EQ(0, out.password[0]) << "nothing of a refused request is kept";
        // The last byte of the field is the terminator: the longest text is accepted.
        msg[1 + f.nOffset + f.nSize - 1] = 0;
        ASSERT_TRUE(DecodeWebConnectRequest(msg.data(), msg.size(), &out)) << f.nOffset;
        const char* pText = reinterpret_cast<const char*>(&out) + f.nOffset;
        // For user, 64 bytes hold at most 63 characters and the terminator.
        EXPECT_EQ(f.nSize - 1, strnlen(pText, f.nSize));
    }
}

TEST(WebVpnMessages, BytesAfterATerminatorAreNotKept) {
    std::vector<BYTE> msg = Message(SampleRequest());
    const size_t nPassword = 1 + offsetof(CONN_INFO, password);
    // "cookie" and its terminator take 7 bytes, so the leftovers fill the remaining 121.
    memset(&msg[nPassword + 7], 'z', 128 - 7);  // "cookie\0" then leftovers
    msg[nPassword + 127] = 'z';
    CONN_INFO out;
    ASSERT_TRUE(DecodeWebConnectRequest(msg.data(), msg.size(), &out));
    EXPECT_STREQ("cookie", out.password);
    // From index 6, the terminator, to the end of the field all 122 bytes must be zero.
    EXPECT_EQ(std::vector<char>(128 - 6, 0), std::vector<char>(out.password + 6, out.password + 128));
}

TEST(WebVpnMessages, ReplyWriterStopsAtItsCapacity) {
    BYTE buf[6] = {};
    CWebReply reply(buf, sizeof(buf));
    EXPECT_TRUE(reply.PutByte(6));
    EXPECT_TRUE(reply.PutInt32(-12));
    // Five of six bytes are used. A number needs four, so it is refused whole: the free byte is
    // not filled with part of it and the length stays 5.
    EXPECT_FALSE(reply.PutInt32(1));
    EXPECT_TRUE(reply.Overflowed());
    EXPECT_EQ(5u, reply.Length());
    // -12 is 0xFFFFFFF4, stored low byte first.
    EXPECT_EQ(std::vector<BYTE>({6, 0xF4, 0xFF, 0xFF, 0xFF}), std::vector<BYTE>(buf, buf + 5));
}

TEST(WebVpnMessages, UserNameInfoHasNoTerminator) {
    struct Case {
        const char* pszUser;
        std::vector<BYTE> expected;
    };
    // The length is a four-byte number before the text, which is why no terminator is needed. A
    // null name is encoded like an empty one, with length 0.
    const Case kCases[] = {
        {"bob", {INFO_USER_NAME, 3, 0, 0, 0, 'b', 'o', 'b'}},
        {"", {INFO_USER_NAME, 0, 0, 0, 0}},
        {nullptr, {INFO_USER_NAME, 0, 0, 0, 0}},
    };
    for (const Case& c : kCases) {
        BYTE buf[64] = {};
        CWebReply reply(buf, sizeof(buf));
        ASSERT_TRUE(PutUserNameInfo(&reply, c.pszUser, 63));
        EXPECT_EQ(c.expected, std::vector<BYTE>(buf, buf + reply.Length()));
    }
    BYTE buf[16] = {};
    CWebReply reply(buf, sizeof(buf));
    ASSERT_TRUE(PutLoginResultInfo(&reply, 0));
    EXPECT_EQ(std::vector<BYTE>({INFO_LOGIN_RESULT, 0, 0, 0, 0}), std::vector<BYTE>(buf, buf + reply.Length()));
}

TEST(WebVpnMessages, Int32ReadsAreBounded) {
    const BYTE msg[] = {3, 0, 0, 0, 0, 4, 0, 0, 0};
    int32_t n = 0;
    // Offset 5 plus four bytes ends exactly at the message size of 9. Offset 6 would need one byte
    // more, and offset 100 starts beyond the end.
    EXPECT_TRUE(ReadInt32At(msg, sizeof(msg), 5, &n));
    EXPECT_EQ(4, n);
    EXPECT_FALSE(ReadInt32At(msg, sizeof(msg), 6, &n));
    EXPECT_FALSE(ReadInt32At(msg, sizeof(msg), 100, &n));
}

}  // namespace
