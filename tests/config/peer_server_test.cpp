/*
 * Exercises the fixed-size peer server record and the small list that holds such records. The
 * first tests turn a single record into bytes, back again and into text. The others fill a
 * CPeerServerList, whose add calls answer 0 for stored, 1 for full and 2 for a host that does not
 * fit, and then read it through a cursor that moves with each successful step. Reset empties the
 * list and puts the cursor back to the start.
 */
#include "control/peer_server.h"
#include "tests/support/driver.h"
#include <gtest/gtest.h>
#include <cstring>
#include <string>

using corvane::test::NetAddress;

namespace {

TEST(PeerServer, RecordLayoutIsTheWireFormat) {
    PEER_SERVER rec = {};
    rec.nType = PEER_TYPE_HOST;
    strcpy(rec.szHost, "backup.example.com");
    rec.wPort = 8443;
    BYTE wire[sizeof(PEER_SERVER)] = {};
    ASSERT_TRUE(EncodePeerServer(rec, wire, sizeof(wire)));
    EXPECT_EQ(140u, sizeof(wire));
    EXPECT_EQ(2, wire[0]);
    // The port is stored low byte first: 8443 is 0x20FB, so 0xFB comes at offset 138 and 0x20 at
    // 139. The host text starts at offset 8.
    EXPECT_EQ(0xFB, wire[138]);
    EXPECT_EQ(0x20, wire[139]);
    EXPECT_EQ(0, memcmp(wire + 8, "backup.example.com", 18));
    PEER_SERVER back = {};
    ASSERT_TRUE(DecodePeerServer(wire, sizeof(wire), &back));
    // Compares whole records, unused host bytes included, which works because both start out
    // zeroed.
    EXPECT_EQ(0, memcmp(&rec, &back, sizeof(rec)));
    EXPECT_FALSE(DecodePeerServer(wire, sizeof(wire) - 1, &back));
    EXPECT_FALSE(EncodePeerServer(rec, wire, sizeof(wire) - 1));
}

TEST(PeerServer, TextOfAddressAndUnterminatedHost) {
    PEER_SERVER rec = {};
    rec.nType = PEER_TYPE_ADDRESS;
    rec.dwAddress = NetAddress(10, 0, 0, 7);
    // One byte more than the field, so that a host filling it completely still gets a terminator
    // in the text.
    char sz[PEER_HOST_FIELD + 1];
    ASSERT_TRUE(GetPeerServerText(rec, sz, sizeof(sz)));
    EXPECT_STREQ("10.0.0.7", sz);
    rec.nType = PEER_TYPE_HOST;
    memset(rec.szHost, 'h', sizeof(rec.szHost));  // the sender left no terminator
    EXPECT_EQ(PEER_HOST_FIELD, PeerHostLength(rec));
    ASSERT_TRUE(GetPeerServerText(rec, sz, sizeof(sz)));
    EXPECT_EQ(std::string(PEER_HOST_FIELD, 'h'), sz);
    EXPECT_FALSE(GetPeerServerText(rec, sz, 10));
}

TEST(PeerServerList, HoldsFourAndRefusesMore) {
    CPeerServerList list;
    // Even steps add an address with port 2, odd steps a host with port 1; the entry that Rewind
    // returns below is therefore an address with port 2.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, i % 2 ? list.AddHost("h", 1) : list.AddAddress(NetAddress(1, 2, 3, 4), 2));
    EXPECT_EQ(1, list.AddAddress(0, 5));
    EXPECT_EQ(1, list.AddHost("late", 5));
    EXPECT_EQ(4, list.GetCount());
    EXPECT_FALSE(list.HasRoom());
    PEER_SERVER e;
    ASSERT_TRUE(list.Rewind(&e));
    EXPECT_EQ(PEER_TYPE_ADDRESS, e.nType);
    EXPECT_EQ(2, e.wPort);
}

TEST(PeerServerList, HostNameLimitIs128Characters) {
    CPeerServerList list;
    // The two lengths sit on either side of the limit: 129 characters are refused without changing
    // the count, while 128 are stored with zero bytes behind them.
    std::string name128(128, 'n'), name129(129, 'n');
    EXPECT_EQ(2, list.AddHost(name129.c_str(), 1));
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(0, list.AddHost(name128.c_str(), 443));
    PEER_SERVER e;
    ASSERT_TRUE(list.GetNext(&e));
    EXPECT_EQ(PEER_TYPE_HOST, e.nType);
    EXPECT_EQ(name128, std::string(e.szHost));
    EXPECT_EQ(0, e.szHost[128]);
    EXPECT_EQ(0, e.szHost[129]);
}

TEST(PeerServerList, ReceivedRecordsAreBoundedByTheirField) {
    CPeerServerList list;
    PEER_SERVER rec;
    memset(&rec, 'x', sizeof(rec));  // no terminator anywhere
    rec.nType = PEER_TYPE_HOST;
    rec.wPort = 9;
    // The host runs to the end of its field without a terminator, so the record is refused. Ending
    // it at index 100 makes the same record acceptable, with a length of 100.
    EXPECT_EQ(2, list.AddRecord(rec));
    rec.szHost[100] = '\0';
    EXPECT_EQ(0, list.AddRecord(rec));
    rec.nType = PEER_TYPE_ADDRESS;
    rec.dwAddress = NetAddress(192, 168, 1, 1);
    EXPECT_EQ(0, list.AddRecord(rec));
    PEER_SERVER e;
    ASSERT_TRUE(list.GetNext(&e));
    EXPECT_EQ(100u, strlen(e.szHost));
    ASSERT_TRUE(list.GetNext(&e));
    EXPECT_EQ(NetAddress(192, 168, 1, 1), e.dwAddress);
}

TEST(PeerServerList, CursorWalksOnceOrCyclically) {
    CPeerServerList list;
    PEER_SERVER e;
    // On an empty list a failed step leaves the cursor at 0, so entries added later are read from
    // the first one.
    EXPECT_FALSE(list.GetNext(&e));
    EXPECT_EQ(0, list.GetCursor());
    EXPECT_FALSE(list.GetNextCyclic(&e));
    for (uint16_t p = 1; p <= 3; ++p) list.AddHost("h", p);
    for (uint16_t p = 1; p <= 3; ++p) {
        ASSERT_TRUE(list.GetNext(&e));
        EXPECT_EQ(p, e.wPort);
    }
    // After the third entry the cursor stands past the end: there is no next entry and no current
    // one either.
    EXPECT_FALSE(list.GetNext(&e));
    EXPECT_FALSE(list.HasMore());
    EXPECT_FALSE(list.GetCurrent(&e));
    // Without the cursor going back to the start as well, the new entry would sit behind it and
    // GetNext would miss it.
    list.Reset();
    list.AddHost("new", 77);
    ASSERT_TRUE(list.GetNext(&e));
    EXPECT_EQ(77, e.wPort);

    CPeerServerList two;
    two.AddHost("a", 1);
    two.AddHost("b", 2);
    // Five steps over two entries pass the end twice, and each time the walk resumes at the first.
    const uint16_t expected[] = {1, 2, 1, 2, 1};
    for (uint16_t p : expected) {
        ASSERT_TRUE(two.GetNextCyclic(&e));
        EXPECT_EQ(p, e.wPort);
    }
}

TEST(PeerServerList, EntriesAreCopiedOut) {
    CPeerServerList list;
    list.AddHost("first", 1);
    list.AddAddress(NetAddress(8, 8, 8, 8), 2);
    PEER_SERVER all[PEER_SERVER_MAX];
    ASSERT_EQ(2, list.GetEntries(all, PEER_SERVER_MAX));
    list.Reset();
    list.AddHost("other", 3);  // the copy does not change
    EXPECT_STREQ("first", all[0].szHost);
    EXPECT_EQ(2, all[1].wPort);
    EXPECT_EQ(1, list.GetEntries(all, 1));
}

}  // namespace
