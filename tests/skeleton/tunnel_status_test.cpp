// The QM_INQUERY status reply, decoded from bytes laid out by hand at the documented offsets.
#include "control/tunnel_status.h"
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

namespace {

// Copies bytes because the offsets, such as 1 and 5, are not aligned for the types stored there.
// The caller keeps offset + sizeof(T) within the vector.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
    memcpy(bytes.data() + offset, &value, sizeof(T));
}

// The last field starts at 61 and takes 4 bytes, hence 65. Neighbouring fields hold different
// values, so a read at the next field's offset shows up in the tests.
std::vector<uint8_t> FullReply() {
    std::vector<uint8_t> b(65, 0);
    b[0] = 3;
    Put<int32_t>(b, 1, 0);
    // Stored little-endian the bytes are 0A 00 00 01, the address in network order.
    Put<uint32_t>(b, 5, 0x0100000A);   // 10.0.0.1
    Put<uint32_t>(b, 9, 0x0201A8C0);   // 192.168.1.2
    Put<uint32_t>(b, 13, 1001);
    Put<uint32_t>(b, 17, 1002);
    // The top bit is set here and in the last field, so a signed conversion on the way would be
    // noticed.
    Put<uint32_t>(b, 21, 0xFFFFFFF0);
    Put<uint32_t>(b, 25, 4004);
    Put<double>(b, 29, 12.5);
    Put<int32_t>(b, 37, 4);
    Put<uint16_t>(b, 41, 12);
    Put<uint16_t>(b, 43, 5);
    Put<uint16_t>(b, 45, 4);
    Put<uint16_t>(b, 47, 2);
    Put<uint32_t>(b, 49, 100);
    Put<uint32_t>(b, 53, 250);
    Put<uint32_t>(b, 57, 300);
    Put<uint32_t>(b, 61, 0x80000001);
    return b;
}

TEST(InqueryReply, DecodesEveryFieldAtItsOffset) {
    std::vector<uint8_t> bytes = FullReply();
    INQUERY_REPLY r;
    ASSERT_EQ(DecodeInqueryReply(bytes.data(), bytes.size(), &r), InqueryDecode::Ok);
    TUNNEL_STATUS s = {};
    CopyInqueryStatistics(r, &s);
    EXPECT_EQ(s.dwServerIP, 0x0100000Au);
    EXPECT_EQ(s.dwClientIP, 0x0201A8C0u);
    EXPECT_EQ(s.dwPacketsRecv, 1001u);
    EXPECT_EQ(s.dwPacketsSent, 1002u);
    EXPECT_EQ(s.dwBytesRecv, 0xFFFFFFF0u);
    EXPECT_EQ(s.dwBytesSent, 4004u);
    EXPECT_DOUBLE_EQ(s.dConnectedSeconds, 12.5);
    EXPECT_EQ(r.nState, 4);
    EXPECT_EQ(s.nState, 0) << "the state goes through its guarded setter, not the copy";
    EXPECT_EQ(s.wCipher, 12);
    EXPECT_EQ(s.wHash, 5);
    EXPECT_EQ(s.wProtocol, 4);
    EXPECT_EQ(s.wCompression, 2);
    EXPECT_EQ(s.dwRecvCompBase, 100u);
    EXPECT_EQ(s.dwRecvCompValue, 250u);
    EXPECT_EQ(s.dwSendCompBase, 300u);
    EXPECT_EQ(s.dwSendCompValue, 0x80000001u);
}

// The code and result are patched into a full reply before it is cut to nLength.
struct DecodeCase {
    const char* pszName;
    size_t nLength;      // bytes of FullReply() handed over
    int nCode;           // byte 0, -1: as built
    int32_t nResult;     // the result field
    InqueryDecode expected;
    int32_t nExpectedState;
    uint32_t dwExpectedSendCompValue;
};

// A cut field keeps the bytes that are there and the rest is zero: 39 bytes hold two of the
// state's four, 04 00, which still gives 4. A wrong code or result changes the verdict, but the
// fields are decoded all the same.
const DecodeCase kCases[] = {
    {"full", 65, -1, 0, InqueryDecode::Ok, 4, 0x80000001},
    {"longer than the record", 80, -1, 0, InqueryDecode::Ok, 4, 0x80000001},
    {"cut before the last field", 61, -1, 0, InqueryDecode::Ok, 4, 0},
    {"cut inside the state", 39, -1, 0, InqueryDecode::Ok, 4, 0},
    {"code only", 1, -1, 0, InqueryDecode::Ok, 0, 0},
    {"empty", 0, -1, 0, InqueryDecode::WrongCode, 0, 0},
    {"wrong echo", 65, 7, 0, InqueryDecode::WrongCode, 4, 0x80000001},
    {"zero echo", 65, 0, 0, InqueryDecode::WrongCode, 4, 0x80000001},
    {"result not valid", 65, -1, 5, InqueryDecode::NotValid, 4, 0x80000001},
    {"negative result", 65, -1, -1, InqueryDecode::NotValid, 4, 0x80000001},
};

TEST(InqueryReply, DecodeTable) {
    for (const DecodeCase& c : kCases) {
        SCOPED_TRACE(c.pszName);
        std::vector<uint8_t> bytes = FullReply();
        if (c.nCode >= 0) bytes[0] = static_cast<uint8_t>(c.nCode);
        Put<int32_t>(bytes, 1, c.nResult);
        bytes.resize(80, 0xAB);  // bytes past the given length must not be read
        // Holds exactly nLength bytes. In the 80-byte case the last 15 are 0xAB filler beyond the
        // record, which must not change the outcome.
        std::vector<uint8_t> given(bytes.begin(), bytes.begin() + c.nLength);
        INQUERY_REPLY r;
        // A field the decoder leaves unset would show as 0xCCCCCCCC, so the zeros expected for
        // short replies must come from the decoder.
        memset(&r, 0xCC, sizeof(r));
        EXPECT_EQ(DecodeInqueryReply(given.data(), given.size(), &r), c.expected);
        EXPECT_EQ(r.nState, c.nExpectedState);
        EXPECT_EQ(r.dwSendCompValue, c.dwExpectedSendCompValue);
    }
}

TEST(InqueryReply, StateCutInsideItsBytesKeepsOnlyThePresentBytes) {
    std::vector<uint8_t> bytes = FullReply();
    Put<int32_t>(bytes, 37, 0x01020304);
    INQUERY_REPLY r;
    // The state starts at 37, so 39 bytes include its two low bytes, 04 03, and the missing high
    // ones count as zero.
    ASSERT_EQ(DecodeInqueryReply(bytes.data(), 39, &r), InqueryDecode::Ok);
    EXPECT_EQ(r.nState, 0x0304);
}

TEST(InqueryReply, NullDataIsAWrongCode) {
    INQUERY_REPLY r;
    // The length claims a full reply, so the null pointer itself has to be caught, and the record
    // must still read as zero afterwards.
    EXPECT_EQ(DecodeInqueryReply(nullptr, 65, &r), InqueryDecode::WrongCode);
    EXPECT_EQ(r.dwServerIP, 0u);
}

}  // namespace
