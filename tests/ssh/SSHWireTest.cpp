#include <gtest/gtest.h>

#include "ssh/SSHWire.h"

using namespace pellbox;

TEST(SSHWire, RoundTripsEveryPrimitive) {
    TSSHWriter w;
    const uint8_t mag[] = {0x00, 0x80, 0x01};
    w.WriteByte(7).WriteBoolean(true).WriteUInt32(0xDEADBEEF).WriteUInt64(0x0102030405060708ULL);
    w.WriteString("abc").WriteMPInt(mag).WriteNameList({"aes128-ctr", "zlib"});
    TSSHReader r(w.Data());
    EXPECT_EQ(r.ReadByte(), 7);
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadUInt32(), 0xDEADBEEFu);
    EXPECT_EQ(r.ReadUInt64(), 0x0102030405060708ULL);
    EXPECT_EQ(r.ReadString(), "abc");
    EXPECT_EQ(r.ReadMPInt(), (std::vector<uint8_t>{0x80, 0x01}));
    EXPECT_EQ(r.ReadNameList(), (std::vector<std::string>{"aes128-ctr", "zlib"}));
    EXPECT_TRUE(r.AtEnd());
}

TEST(SSHWire, MPIntEncodingFollowsRfc4251) {
    struct Case {
        std::vector<uint8_t> magnitude;
        std::vector<uint8_t> wire;
    } cases[] = {
        {{}, {0, 0, 0, 0}},
        {{0, 0}, {0, 0, 0, 0}},
        {{0x7f}, {0, 0, 0, 1, 0x7f}},
        {{0x80}, {0, 0, 0, 2, 0x00, 0x80}},
        {{0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7},
         {0, 0, 0, 8, 0x09, 0xa3, 0x78, 0xf9, 0xb2, 0xe3, 0x32, 0xa7}},
    };
    for (const auto& c : cases) {
        TSSHWriter w;
        w.WriteMPInt(c.magnitude);
        EXPECT_EQ(w.Data(), c.wire);
    }
}

TEST(SSHWire, RejectsShortAndOversizedFields) {
    const std::vector<std::vector<uint8_t>> bad = {
        {},                            // no length at all
        {0, 0, 0},                     // short length
        {0, 0, 0, 5, 'a', 'b'},        // length beyond the data
        {0xff, 0xff, 0xff, 0xff, 'a'}, // absurd length
    };
    for (const auto& b : bad) {
        TSSHReader r(b);
        EXPECT_THROW(r.ReadString(), EWireError) << b.size();
        EXPECT_EQ(r.Position(), 0u);
    }
    TSSHWriter w;
    w.WriteString(std::string(100, 'x'));
    TSSHReader r(w.Data());
    EXPECT_THROW(r.ReadString(99), EWireError);

    const uint8_t negative[] = {0, 0, 0, 1, 0x80};
    TSSHReader rn(negative);
    EXPECT_THROW(rn.ReadMPInt(), EWireError);

    for (const std::string& list : std::vector<std::string>{"a,,b", ",a", "a,", std::string("a\x01", 2)}) {
        TSSHWriter wl;
        wl.WriteString(list);
        TSSHReader rl(wl.Data());
        EXPECT_THROW(rl.ReadNameList(), EWireError) << list;
    }
}
