/*
 * Keeps a table of object names and identifiers and resolves each entry to the NID that the
 * running libcrypto uses for it. The first call of a public function walks the table in order
 * under a once flag and writes the NID and libcrypto's own names into the entries. After that the
 * table is only read, so lookups take no lock.
 */
#include "crypto/crypto-midware/gm_objects.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>

#include <cstring>
#include <mutex>

namespace {

GM_OBJECT g_gmObjects[] = {
    {"ISO-CN", "ISO CN Member Body", "1.2.156", nullptr, nullptr, 0},
    {"ISO-CN-MGJ", "ISO CN MGJ Member Body", "1.2.156.10197", nullptr, nullptr, 0},
    {"MGJ-CIPHER", "mgj-cipher", "1.2.156.10197.1", nullptr, nullptr, 0},
    {"SM1", "sm1", "1.2.156.10197.1.102", nullptr, nullptr, 0},
    {"SM1-128-ECB", "sm1-128-ecb", nullptr, nullptr, nullptr, 0},
    {"SM1-128-CBC", "sm1-128-cbc", nullptr, nullptr, nullptr, 0},
    {"SM4", "sm4", "1.2.156.10197.1.104", nullptr, nullptr, 0},
    {"SM4-128-ECB", "sm4-128-ecb", nullptr, nullptr, nullptr, 0},
    {"SM4-128-CBC", "sm4-128-cbc", nullptr, nullptr, nullptr, 0},
    {"SM2", "sm2", "1.2.156.10197.1.301", nullptr, nullptr, 0},
    {"sm2Signature", "sm2Signature", "1.2.156.10197.1.301.1", nullptr, nullptr, 0},
    {"sm2KeyAgreement", "sm2KeyAgreement", "1.2.156.10197.1.301.2", nullptr, nullptr, 0},
    {"sm2Encryption", "sm2Encryption", "1.2.156.10197.1.301.3", nullptr, nullptr, 0},
    {"sm2p256v1", "sm2p256v1", "1.2.156.10197.1.301.4", nullptr, nullptr, 0},
    {"SM3-HASH", "sm3-hash", "1.2.156.10197.1.401", nullptr, nullptr, 0},
    {"SM3", "sm3", "1.2.156.10197.1.401.1", nullptr, nullptr, 0},
    {"RSA-SM3", "sm3WithRSAEncryption", "1.2.156.10197.1.401.2", nullptr, nullptr, 0},
    {"SM2-SM3", "sm3WithSM2Encryption", "1.2.156.10197.1.501", nullptr, nullptr, 0},
    {"SM2-SHA1", "sha1WithSM2Encryption", "1.2.156.10197.1.502", nullptr, nullptr, 0},
    {"SM2-SHA256", "sha256WithSM2Encryption", "1.2.156.10197.1.503", nullptr, nullptr, 0},
};

std::once_flag g_gmObjectsOnce;
bool g_gmObjectsOk = false;

// libcrypto may already give one of our names to another identifier (SM3 and RSA-SM3 name
// other arcs there); such an object is registered under a prefixed name instead.
const char* FreeName(const char* name, const char* prefix, char* buf, size_t cb) {
    // The name is tested both as a short and as a long name. The result is either name itself or
    // buf, so it must not outlive buf.
    if (OBJ_sn2nid(name) == NID_undef && OBJ_ln2nid(name) == NID_undef) return name;
    snprintf(buf, cb, "%s%s", prefix, name);
    return buf;
}

// Serves the cipher-mode entries, which have no dotted form to give to OBJ_create. A fresh NID is
// reserved and an object with an empty encoding is built around it. OBJ_add_object stores a
// duplicate, so the local object is freed whether or not adding worked.
int AddWithoutOid(const char* sn, const char* ln) {
    const int nid = OBJ_new_nid(1);
    ASN1_OBJECT* obj = ASN1_OBJECT_create(nid, nullptr, 0, sn, ln);
    if (obj == nullptr) return NID_undef;
    const int added = OBJ_add_object(obj);
    ASN1_OBJECT_free(obj);
    return added;
}

bool RegisterOne(GM_OBJECT& o) {
    if (o.oid != nullptr) {
        // The identifier decides, not the name: an object that libcrypto already has keeps its NID
        // and names, even where the table spells them differently.
        const int known = OBJ_txt2nid(o.oid);
        if (known != NID_undef) {
            o.nid = known;
            o.regSn = OBJ_nid2sn(known);
            o.regLn = OBJ_nid2ln(known);
            return true;
        }
    }
    char sn[64], ln[64];
    const char* useSn = FreeName(o.sn, "GM-", sn, sizeof(sn));
    const char* useLn = FreeName(o.ln, "gm-", ln, sizeof(ln));
    o.nid = o.oid != nullptr ? OBJ_create(o.oid, useSn, useLn) : AddWithoutOid(useSn, useLn);
    if (o.nid == NID_undef) return false;
    // useSn and useLn may point into the stack buffers, so the names are read back from
    // libcrypto's own copy.
    o.regSn = OBJ_nid2sn(o.nid);
    o.regLn = OBJ_nid2ln(o.nid);
    return true;
}

void RegisterAll() {
    bool ok = true;
    // RegisterOne stands on the left of && so that one failure does not skip the entries after it.
    for (GM_OBJECT& o : g_gmObjects) ok = RegisterOne(o) && ok;
    g_gmObjectsOk = ok;
}

}  // namespace

bool GmObjectsInit() {
    std::call_once(g_gmObjectsOnce, RegisterAll);
    return g_gmObjectsOk;
}

int GmNid(const char* name) {
    if (name == nullptr) return NID_undef;
    // The overall result is not needed here, since an entry that failed holds NID_undef and is
    // returned as such.
    GmObjectsInit();
    for (const GM_OBJECT& o : g_gmObjects) {
        if (strcmp(o.sn, name) == 0 || strcmp(o.ln, name) == 0) return o.nid;
    }
    return NID_undef;
}

const GM_OBJECT* GmObjectTable(size_t* count) {
    GmObjectsInit();
    if (count != nullptr) *count = sizeof(g_gmObjects) / sizeof(g_gmObjects[0]);
    return g_gmObjects;
}
