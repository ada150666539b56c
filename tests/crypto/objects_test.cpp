/*
 * Checks that the GM object table is registered in libcrypto's object database and that the SM2
 * group built here equals the built-in curve. The table is walked entry by entry, looking each one
 * up by its own names, its registered names and its dotted identifier; the later tests pin single
 * names and numbers.
 */
#include "crypto/crypto-midware/gm_objects.h"
#include "crypto/sm2/sm2_curve.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/objects.h>

#include <cstring>
#include <set>
#include <string>

namespace {

std::string OidText(int nid) {
    char buf[80] = {};
    const ASN1_OBJECT* o = OBJ_nid2obj(nid);
    // Objects registered by name alone have a zero-length identifier; they give "", which the
    // table test expects where oid is null.
    if (o == nullptr || OBJ_length(o) == 0) return "";
    // The last argument forces the dotted number form; without it a known object would come back
    // as its name.
    OBJ_obj2txt(buf, sizeof(buf), o, 1);
    return buf;
}

}  // namespace

TEST(GmObjects, EveryObjectIsRegisteredOnceWithItsIdentifier) {
    ASSERT_TRUE(GmObjectsInit());
    size_t n = 0;
    const GM_OBJECT* t = GmObjectTable(&n);
    ASSERT_EQ(n, 20u);
    std::set<int> nids;
    for (size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(t[i].sn);
        ASSERT_NE(t[i].nid, NID_undef);
        // The insert reports false when the number is already in the set, so two entries sharing a
        // NID fail here.
        EXPECT_TRUE(nids.insert(t[i].nid).second);
        EXPECT_EQ(GmNid(t[i].sn), t[i].nid);
        EXPECT_EQ(GmNid(t[i].ln), t[i].nid);
        // GmNid knows an entry by sn and ln, libcrypto by regSn and regLn. They can differ: "SM3"
        // is registered as "GM-SM3".
        EXPECT_EQ(OBJ_sn2nid(t[i].regSn), t[i].nid);
        EXPECT_EQ(OBJ_ln2nid(t[i].regLn), t[i].nid);
        if (t[i].oid != nullptr) {
            EXPECT_EQ(OidText(t[i].nid), t[i].oid);
            EXPECT_EQ(OBJ_txt2nid(t[i].oid), t[i].nid);
        } else {
            EXPECT_EQ(OidText(t[i].nid), "");
        }
    }
    EXPECT_EQ(GmNid("no-such-object"), NID_undef);
}

TEST(GmObjects, KnownIdentifiersKeepLibcryptoNumbers) {
    EXPECT_EQ(GmNid("SM2"), NID_sm2);
    EXPECT_EQ(GmNid("SM2-SM3"), NID_SM2_with_SM3);
    EXPECT_EQ(GmNid("SM3-HASH"), NID_sm3);
    EXPECT_EQ(GmNid("ISO-CN"), NID_ISO_CN);
    EXPECT_EQ(GmNid("ISO-CN-MGJ"), NID_oscca);
    EXPECT_EQ(GmNid("MGJ-CIPHER"), NID_sm_scheme);
    EXPECT_EQ(OBJ_txt2nid("1.2.156.10197.1.301"), GmNid("SM2"));
    EXPECT_STREQ(OBJ_nid2sn(GmNid("SM2-SM3")), "SM2-SM3");
}

TEST(GmObjects, NamesTakenByOtherIdentifiersAreRegisteredPrefixed) {
    // libcrypto's SM3 and RSA-SM3 are other arcs (.401 and .504).
    EXPECT_NE(GmNid("SM3"), NID_sm3);
    EXPECT_STREQ(OBJ_nid2sn(GmNid("SM3")), "GM-SM3");
    EXPECT_STREQ(OBJ_nid2sn(GmNid("RSA-SM3")), "GM-RSA-SM3");
    EXPECT_EQ(OBJ_txt2nid("1.2.156.10197.1.401.2"), GmNid("RSA-SM3"));
    // The unprefixed name must still lead to libcrypto's own object after the table has been
    // registered.
    EXPECT_EQ(OBJ_sn2nid("RSA-SM3"), NID_sm3WithRSAEncryption);
}

TEST(GmObjects, ModeObjectsHaveNamesButNoIdentifier) {
    for (const char* name : {"SM1-128-ECB", "SM1-128-CBC", "SM4-128-ECB", "SM4-128-CBC"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OBJ_sn2nid(name), GmNid(name));
        EXPECT_EQ(OBJ_length(OBJ_nid2obj(GmNid(name))), 0u);
    }
}

TEST(Sm2Curve, BuiltFromConstantsEqualsLibcryptoCurve) {
    const EC_GROUP* g = Sm2Group();
    ASSERT_NE(g, nullptr);
    EC_GROUP* builtin = EC_GROUP_new_by_curve_name(NID_sm2);
    // EC_GROUP_cmp returns 0 for equal groups, 1 for different ones and -1 on error.
    EXPECT_EQ(EC_GROUP_cmp(g, builtin, nullptr), 0);
    EC_GROUP_free(builtin);
    EXPECT_EQ(Sm2Group(), g);  // cached, not rebuilt
    EXPECT_EQ(EC_GROUP_get_degree(g), 256);
    EXPECT_TRUE(BN_is_one(EC_GROUP_get0_cofactor(g)));
}
