// Ephemeral ECDH on the NIST prime curves: both sides agree, and public points
// that are malformed or not on the curve are refused.

#include <gtest/gtest.h>

#include <vector>

#include "crypto/ECDH.h"

namespace pellbox {
namespace {

struct TCurveRow {
    TECCurve Curve;
    size_t Field;
};

TEST(ECDHTest, BothSidesAgreeAndPointsAreChecked) {
    for (const TCurveRow& row : {TCurveRow{TECCurve::ecNISTP256, 32}, TCurveRow{TECCurve::ecNISTP384, 48},
                                 TCurveRow{TECCurve::ecNISTP521, 66}}) {
        SCOPED_TRACE(row.Field);
        TECDHKeyPair a(row.Curve), b(row.Curve);
        ASSERT_EQ(a.PublicPoint().size(), 1 + 2 * row.Field);
        EXPECT_EQ(a.PublicPoint()[0], 0x04);
        EXPECT_EQ(a.FieldBytes(), row.Field);
        const TSecureBytes k1 = a.Agree(b.PublicPoint());
        const TSecureBytes k2 = b.Agree(a.PublicPoint());
        EXPECT_EQ(k1.size(), row.Field);
        EXPECT_EQ(k1, k2);
        EXPECT_NE(a.PublicPoint(), b.PublicPoint());

        std::vector<std::vector<uint8_t>> bad;
        auto offCurve = b.PublicPoint();
        offCurve.back() ^= 1;
        bad.push_back(offCurve);
        bad.push_back({b.PublicPoint().begin(), b.PublicPoint().end() - 1});
        auto compressed = std::vector<uint8_t>(b.PublicPoint().begin(), b.PublicPoint().begin() + long(1 + row.Field));
        compressed[0] = 0x02;
        bad.push_back(compressed);
        bad.push_back({0x00});
        std::vector<uint8_t> zero(1 + 2 * row.Field, 0);
        zero[0] = 0x04;
        bad.push_back(zero);
        auto wrongPrefix = b.PublicPoint();
        wrongPrefix[0] = 0x06;  // hybrid form
        bad.push_back(wrongPrefix);
        for (const auto& point : bad) EXPECT_THROW(a.Agree(point), ECryptoError) << point.size();
    }
}

TEST(ECDHTest, OnlyThePrimeCurves) {
    EXPECT_TRUE(TECDHKeyPair::IsCurveSupported(TECCurve::ecNISTP521));
    EXPECT_FALSE(TECDHKeyPair::IsCurveSupported(TECCurve::ecNISTK163));
    EXPECT_THROW(TECDHKeyPair(TECCurve::ecNISTB233), ECryptoError);
}

}  // namespace
}  // namespace pellbox
