// The standard-library functions the readers' shortcut runs in place of `get`, and the
// digest of their code in each interpreter release they were checked on.
// Made by `python tools/stock_digests.py --write`: edit that tool, not this file.
#pragma once

#include <cstdint>

namespace proc_conf::fast::stock {

// Holds compile-time data only: which library functions count as stock, where each one lives and
// which code digest it has in each interpreter release. A Role ties the tables together: its value
// is an index into kRoleDefs and, paired with a version, picks one row of kStockDigests. The
// proofs of the parser and of ChainMap pass a Role with each method they resolve, and give up the
// shortcut when a function they need is not found stock. The enumerators count up from 0, so
// kRoles, kept last, equals their number and sizes kRoleDefs.
enum Role {
    raw_get,
    raw_optionxform,
    raw_unify_values,
    basic_before_get,
    basic_interpolate_some,
    plain_before_get,
    chain_map_init,
    chain_map_getitem,
    kRoles
};

// The qualified name carries the class, which keeps apart functions that share an attribute name:
// `before_get` is looked up once as BasicInterpolation's and, failing that, as Interpolation's.
struct RoleDef {
    const char* qualname;
    bool in_collections;  // else in configparser
};

// Entries must follow the order of Role, since nothing but position links them: chain_map_init is
// 6, and entry 6 is "ChainMap.__init__". An entry too many fails to compile, but one too few
// compiles and leaves a null qualname at the end.
constexpr RoleDef kRoleDefs[kRoles] = {
    {"RawConfigParser.get", false},
    {"RawConfigParser.optionxform", false},
    {"RawConfigParser._unify_values", false},
    {"BasicInterpolation.before_get", false},
    {"BasicInterpolation._interpolate_some", false},
    {"Interpolation.before_get", false},
    {"ChainMap.__init__", true},
    {"ChainMap.__getitem__", true},
};

// 0xMMmm: the interpreter's major and minor version.
struct StockDigest {
    // The upper 16 bits of PY_VERSION_HEX: 3 * 256 + 12 gives 0x030C for 3.12. The micro version
    // has no place here, so 3.13.0 and 3.13.18 share their rows.
    std::uint32_t version;
    Role role;
    // Means something only together with version and role, as releases may share a value:
    // plain_before_get has the same digest in 3.9 and 3.10, and another one common to 3.11 and
    // 3.12.
    std::uint64_t digest;
};

// Each release has one row for every Role, and no pair of version and role occurs twice.
constexpr StockDigest kStockDigests[] = {
    {0x0309, raw_get, 0x0228723DE600B463ULL},  // 3.9.18
    {0x0309, raw_optionxform, 0xF253E62BB48CD894ULL},  // 3.9.18
    {0x0309, raw_unify_values, 0xEDF886FFE08B7F93ULL},  // 3.9.18
    {0x0309, basic_before_get, 0xA297F6D596409FDBULL},  // 3.9.18
    {0x0309, basic_interpolate_some, 0x2164FA1BCE2D829AULL},  // 3.9.18
    {0x0309, plain_before_get, 0xF3BF3365F18B155FULL},  // 3.9.18
    {0x0309, chain_map_init, 0x462DD674886E8290ULL},  // 3.9.18
    {0x0309, chain_map_getitem, 0x8C5B1E1C97AA60C5ULL},  // 3.9.18
    {0x030A, raw_get, 0x293C30890652EB0AULL},  // 3.10.13
    {0x030A, raw_optionxform, 0xF253E62BB48CD894ULL},  // 3.10.13
    {0x030A, raw_unify_values, 0x8F0D21AE2345701DULL},  // 3.10.13
    {0x030A, basic_before_get, 0xA297F6D596409FDBULL},  // 3.10.13
    {0x030A, basic_interpolate_some, 0x25E7565C968340E0ULL},  // 3.10.13
    {0x030A, plain_before_get, 0xF3BF3365F18B155FULL},  // 3.10.13
    {0x030A, chain_map_init, 0x9096B7052CDFA6AEULL},  // 3.10.13
    {0x030A, chain_map_getitem, 0xC75A8D63C6D673C4ULL},  // 3.10.13
    {0x030B, raw_get, 0x4F9CAD67D98C1864ULL},  // 3.11.7
    {0x030B, raw_optionxform, 0x3B2CA3BA53E48721ULL},  // 3.11.7
    {0x030B, raw_unify_values, 0xD29CDCD6C95494CEULL},  // 3.11.7
    {0x030B, basic_before_get, 0x69C5180F7FCACEC4ULL},  // 3.11.7
    {0x030B, basic_interpolate_some, 0x24858FC41AC5592EULL},  // 3.11.7
    {0x030B, plain_before_get, 0xD35610865C826D45ULL},  // 3.11.7
    {0x030B, chain_map_init, 0x7C03E1C4245FBC72ULL},  // 3.11.7
    {0x030B, chain_map_getitem, 0x78FA0126F563759BULL},  // 3.11.7
    {0x030C, raw_get, 0xDAA95D8D8212ECB8ULL},  // 3.12.1
    {0x030C, raw_optionxform, 0xA3D9D26B55AC8FBEULL},  // 3.12.1
    {0x030C, raw_unify_values, 0xF537CCBBDC40A2BAULL},  // 3.12.1
    {0x030C, basic_before_get, 0x8AB79E5868036CCDULL},  // 3.12.1
    {0x030C, basic_interpolate_some, 0x9B3F4D71EB97B9CFULL},  // 3.12.1
    {0x030C, plain_before_get, 0xD35610865C826D45ULL},  // 3.12.1
    {0x030C, chain_map_init, 0xADFA2F23C768F75BULL},  // 3.12.1
    {0x030C, chain_map_getitem, 0xC15ED5368C880415ULL},  // 3.12.1
    {0x030D, raw_get, 0xE7F96009CD5D67FDULL},  // 3.13.0, 3.13.18
    {0x030D, raw_optionxform, 0x8E552CA5E23D6B74ULL},  // 3.13.0, 3.13.18
    {0x030D, raw_unify_values, 0x5B18035ECC256170ULL},  // 3.13.0, 3.13.18
    {0x030D, basic_before_get, 0x901BD4F906A59CA7ULL},  // 3.13.0, 3.13.18
    {0x030D, basic_interpolate_some, 0x5384DA8CC1E06CD9ULL},  // 3.13.0, 3.13.18
    {0x030D, plain_before_get, 0x450A5ACA33E215B9ULL},  // 3.13.0, 3.13.18
    {0x030D, chain_map_init, 0x49E3A501DB6F33F1ULL},  // 3.13.0, 3.13.18
    {0x030D, chain_map_getitem, 0x864FD1E338C6DC3AULL},  // 3.13.0, 3.13.18
    {0x030E, raw_get, 0x8469A14F8F7E3459ULL},  // 3.14.10
    {0x030E, raw_optionxform, 0x54AAD6DA2646B01AULL},  // 3.14.10
    {0x030E, raw_unify_values, 0x3307FD3C807BF72AULL},  // 3.14.10
    {0x030E, basic_before_get, 0x87E466CE144E25AEULL},  // 3.14.10
    {0x030E, basic_interpolate_some, 0xB6467145FCAE57CEULL},  // 3.14.10
    {0x030E, plain_before_get, 0x846CD5CFD5CCE112ULL},  // 3.14.10
    {0x030E, chain_map_init, 0xE2B4386171AA060AULL},  // 3.14.10
    {0x030E, chain_map_getitem, 0x829EA8E59AC20DCBULL},  // 3.14.10
    {0x030F, raw_get, 0xF4CDF960C7CDBE90ULL},  // 3.15.2
    {0x030F, raw_optionxform, 0xB9EDB7D07F36D9CCULL},  // 3.15.2
    {0x030F, raw_unify_values, 0xA5CE4D3E9E6A3D33ULL},  // 3.15.2
    {0x030F, basic_before_get, 0xF948A36D6FBD32ACULL},  // 3.15.2
    {0x030F, basic_interpolate_some, 0xA7092FE178A3C318ULL},  // 3.15.2
    {0x030F, plain_before_get, 0xAE88B750DEF7512BULL},  // 3.15.2
    {0x030F, chain_map_init, 0x0E83D9743717574EULL},  // 3.15.2
    {0x030F, chain_map_getitem, 0x2EEFA3080242D355ULL},  // 3.15.2
};

}  // namespace proc_conf::fast::stock
