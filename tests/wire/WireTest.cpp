#include <gtest/gtest.h>

#include "wire/Wire.h"

using namespace pellbox;

TEST(Wire, RoundTripsEveryPrimitive) {
    TWireWriter w;
    const uint8_t mag[] = {0x00, 0x80, 0x01};
    w.WriteByte(7).WriteBoolean(true).WriteUInt32(0xDEADBEEF).WriteUInt64(0x0102030405060708ULL);
    w.WriteString("abc").WriteMPInt(mag).WriteNameList({"aes128-ctr", "zlib"});
    TWireReader r(w.Data());
    EXPECT_EQ(r.ReadByte(), 7);
    EXPECT_TRUE(r.ReadBoolean());
    EXPECT_EQ(r.ReadUInt32(), 0xDEADBEEFu);
    EXPECT_EQ(r.ReadUInt64(), 0x0102030405060708ULL);
    EXPECT_EQ(r.ReadString(), "abc");
    EXPECT_EQ(r.ReadMPInt(), (std::vector<uint8_t>{0x80, 0x01}));
    EXPECT_EQ(r.ReadNameList(), (std::vector<std::string>{"aes128-ctr", "zlib"}));
    EXPECT_TRUE(r.AtEnd());
}

TEST(Wire, MPIntEncodingFollowsRfc4251) {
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
        TWireWriter w;
        w.WriteMPInt(c.magnitude);
        EXPECT_EQ(w.Data(), c.wire);
    }
}

TEST(Wire, RejectsShortAndOversizedFields) {
    const std::vector<std::vector<uint8_t>> bad = {
        {},                            // no length at all
        {0, 0, 0},                     // short length
        {0, 0, 0, 5, 'a', 'b'},        // length beyond the data
        {0xff, 0xff, 0xff, 0xff, 'a'}, // absurd length
    };
    for (const auto& b : bad) {
        TWireReader r(b);
        EXPECT_THROW(r.ReadString(), EWireError) << b.size();
        EXPECT_EQ(r.Position(), 0u);
    }
    TWireWriter w;
    w.WriteString(std::string(100, 'x'));
    TWireReader r(w.Data());
    EXPECT_THROW(r.ReadString(99), EWireError);

    const uint8_t negative[] = {0, 0, 0, 1, 0x80};
    TWireReader rn(negative);
    EXPECT_THROW(rn.ReadMPInt(), EWireError);

    for (const std::string& list : std::vector<std::string>{"a,,b", ",a", "a,", std::string("a\x01", 2)}) {
        TWireWriter wl;
        wl.WriteString(list);
        TWireReader rl(wl.Data());
        EXPECT_THROW(rl.ReadNameList(), EWireError) << list;
    }
}

TEST(Wire, ExpectEndRefusesTrailingBytes) {
    TWireWriter w;
    w.WriteUInt32(7).WriteByte(0);
    TWireReader r(w.Data());
    r.ReadUInt32();
    EXPECT_THROW(r.ExpectEnd("test message"), EWireError);
    r.ReadByte();
    EXPECT_NO_THROW(r.ExpectEnd());
}

TEST(Wire, PatchedLengthAndReusedWriter) {
    TWireWriter w;
    w.WriteUInt32(0).WriteString("abc");
    w.PatchUInt32(0, uint32_t(w.Size() - 4));
    TWireReader r(w.Data());
    EXPECT_EQ(r.ReadUInt32(), 7u);
    EXPECT_THROW(w.PatchUInt32(w.Size() - 3, 1), std::out_of_range);
    const auto capacity = w.Buffer().capacity();
    w.Clear();
    EXPECT_EQ(w.Size(), 0u);
    EXPECT_EQ(w.Buffer().capacity(), capacity);
}
