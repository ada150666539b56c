// The GM object identifiers (ISO CN arc, SM1, SM2, SM3, SM4 and the SM2 signature
// algorithms) as this process's libcrypto numbers them. Objects that libcrypto already
// carries keep its number; the others are added once, the first time any is asked for.
#pragma once
#include <cstddef>

struct GM_OBJECT {
    const char* sn;     // the program's short name, the key of every lookup
    const char* ln;     // the program's long name
    const char* oid;    // dotted form, or null for the cipher-mode objects
    const char* regSn;  // the short name libcrypto knows the object by
    const char* regLn;  // the long name libcrypto knows the object by
    int nid;            // NID_undef when registration failed
};

// NID of the object with the given short or long name (the program's names, not
// libcrypto's); NID_undef for an unknown name or a failed registration.
int GmNid(const char* name);

// Registers the objects that libcrypto lacks; safe to call from any thread, any number of
// times. Returns false when some object could not be registered.
bool GmObjectsInit();

// The whole table, in the program's order.
const GM_OBJECT* GmObjectTable(size_t* count);
