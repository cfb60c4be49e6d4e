/*
 * Converts SPNEGO tokens between DER bytes and the plain structs of the header, with OpenSSL's
 * ASN.1 templates doing the work. On the way in, Decode builds a tree of OpenSSL objects, and the
 * Parse functions copy it into strings and byte vectors, so nothing of OpenSSL's outlives the
 * call. On the way out, EncodeNegTokenResp fills such a tree and Encode writes it. Trees are owned
 * by CAsnPtr, which frees them on every return path.
 */
#include "platform/sspi/SpnegoTokens.h"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <memory>

namespace Platform::Spnego {
namespace {

using CAsnMechTypes = STACK_OF(ASN1_OBJECT);

// The templates below reach these members by name and offset, so a member and its template entry
// must change together. A null pointer stands for an optional field that is absent; m_MechTypes is
// not optional and is set after a successful decode.
struct CAsnNegTokenInit {
    CAsnMechTypes* m_MechTypes;
    ASN1_BIT_STRING* m_ReqFlags;
    ASN1_OCTET_STRING* m_MechToken;
    ASN1_OCTET_STRING* m_MechListMic;
};

// Both members are mandatory in the template, so a decoded value has neither of them null.
struct CAsnInitialToken {
    ASN1_OBJECT* m_ThisMech;
    CAsnNegTokenInit* m_NegTokenInit;
};

// All fields are optional here, so readers must test each pointer before use, and a writer leaves
// a field out by keeping it null.
struct CAsnNegTokenResp {
    ASN1_ENUMERATED* m_NegState;
    ASN1_OBJECT* m_SupportedMech;
    ASN1_OCTET_STRING* m_ResponseToken;
    ASN1_OCTET_STRING* m_MechListMic;
};

// Frees a value together with everything hanging from it. The item must be the one the value was
// made with, because it tells OpenSSL how to walk the tree.
struct CItemFree {
    const ASN1_ITEM* m_Item;
    void operator()(void* value) const { ASN1_item_free(static_cast<ASN1_VALUE*>(value), m_Item); }
};
template <typename T>
using CAsnPtr = std::unique_ptr<T, CItemFree>;

bool Encode(const void* value, const ASN1_ITEM* item, Ntlm::CBytes& out) {
    // A null pointer makes ASN1_item_i2d allocate the buffer itself, which is why it is released
    // with OPENSSL_free. On failure out keeps its old content.
    unsigned char* der = nullptr;
    int length = ASN1_item_i2d(static_cast<const ASN1_VALUE*>(value), &der, item);
    if (length <= 0) return false;
    out.assign(der, der + length);
    OPENSSL_free(der);
    return true;
}

// The whole of der as one value of item, or null. OpenSSL's reader also takes
// BER; what it read must encode back to the very same bytes.
template <typename T>
CAsnPtr<T> Decode(std::span<const std::uint8_t> der, const ASN1_ITEM* item) {
    CAsnPtr<T> none(nullptr, CItemFree{item});
    if (der.empty()) return none;
    // A copy of the start, because ASN1_item_d2i moves the pointer it is given past what it has
    // read.
    const unsigned char* at = der.data();
    // Refused input leaves its reasons on the thread's error queue; they are
    // nobody else's business.
    ERR_set_mark();
    CAsnPtr<T> value(reinterpret_cast<T*>(ASN1_item_d2i(nullptr, &at, static_cast<long>(der.size()), item)),
                     CItemFree{item});
    // Drops the errors raised since the mark and keeps older ones, so a caller's own pending
    // errors survive.
    ERR_pop_to_mark();
    // A value of 60 bytes in an input of 64 leaves at four short of the end, and the token is
    // refused for its trailing bytes.
    if (!value || at != der.data() + der.size()) return none;
    Ntlm::CBytes again;
    // A length of 5 written in the long form as 81 05 is valid BER, but it encodes back as 05, so
    // the bytes differ and the input is refused.
    if (!Encode(value.get(), item, again) || !std::equal(again.begin(), again.end(), der.begin(), der.end()))
        return none;
    return value;
}

std::optional<std::string> Dotted(const ASN1_OBJECT* object) {
    // The first call only measures, and the final 1 asks for digits instead of a name, as the
    // header's constants are written. "1.3.6.1.5.5.2" measures 13, so the buffer takes 14 with the
    // terminator, which the resize then drops.
    int length = OBJ_obj2txt(nullptr, 0, object, 1);
    if (length <= 0) return std::nullopt;
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    if (OBJ_obj2txt(text.data(), length + 1, object, 1) != length) return std::nullopt;
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::optional<Ntlm::CBytes> Octets(const ASN1_OCTET_STRING* octets) {
    // An absent field gives nullopt, while a present field of length zero gives an empty vector.
    // Callers such as SelectsNtlm test for presence, so the two must stay apart.
    if (octets == nullptr) return std::nullopt;
    const unsigned char* data = ASN1_STRING_get0_data(octets);
    return Ntlm::CBytes(data, data + ASN1_STRING_length(octets));
}

bool SetOctets(ASN1_OCTET_STRING*& field, const std::optional<Ntlm::CBytes>& value) {
    if (!value) return true;
    // The new string belongs to the enclosing value at once, so its owner frees it even when the
    // copy after it fails.
    field = ASN1_OCTET_STRING_new();
    return field != nullptr && ASN1_OCTET_STRING_set(field, value->data(), static_cast<int>(value->size())) == 1;
}

// OpenSSL's template macros, laid out as ASN.1 reads.
// clang-format off

// MechTypeList ::= SEQUENCE OF MechType
ASN1_ITEM_TEMPLATE(CAsnMechTypes) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, CAsnMechTypes, ASN1_OBJECT)
ASN1_ITEM_TEMPLATE_END(CAsnMechTypes)

// The extension marker of both sequences is not honoured: no extension has
// been defined, and none would be understood.
ASN1_SEQUENCE(CAsnNegTokenInit) = {
    ASN1_EXP(CAsnNegTokenInit, m_MechTypes, CAsnMechTypes, 0),
    ASN1_EXP_OPT(CAsnNegTokenInit, m_ReqFlags, ASN1_BIT_STRING, 1),
    ASN1_EXP_OPT(CAsnNegTokenInit, m_MechToken, ASN1_OCTET_STRING, 2),
    ASN1_EXP_OPT(CAsnNegTokenInit, m_MechListMic, ASN1_OCTET_STRING, 3),
} ASN1_SEQUENCE_END(CAsnNegTokenInit)

ASN1_SEQUENCE(CAsnNegTokenResp) = {
    ASN1_EXP_OPT(CAsnNegTokenResp, m_NegState, ASN1_ENUMERATED, 0),
    ASN1_EXP_OPT(CAsnNegTokenResp, m_SupportedMech, ASN1_OBJECT, 1),
    ASN1_EXP_OPT(CAsnNegTokenResp, m_ResponseToken, ASN1_OCTET_STRING, 2),
    ASN1_EXP_OPT(CAsnNegTokenResp, m_MechListMic, ASN1_OCTET_STRING, 3),
} ASN1_SEQUENCE_END(CAsnNegTokenResp)

// InitialContextToken ::= [APPLICATION 0] IMPLICIT SEQUENCE { thisMech, innerContextToken },
// whose inner token, for SPNEGO, is here the negTokenInit [0] choice of NegotiationToken.
ASN1_SEQUENCE(CAsnInitialToken) = {
    ASN1_SIMPLE(CAsnInitialToken, m_ThisMech, ASN1_OBJECT),
    ASN1_EXP(CAsnInitialToken, m_NegTokenInit, CAsnNegTokenInit, 0),
} ASN1_SEQUENCE_END(CAsnInitialToken)

ASN1_ITEM_TEMPLATE(CAsnGssToken) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_IMPTAG | ASN1_TFLG_APPLICATION, 0, CAsnGssToken, CAsnInitialToken)
ASN1_ITEM_TEMPLATE_END(CAsnGssToken)

// The negTokenResp [1] choice of NegotiationToken.
ASN1_ITEM_TEMPLATE(CAsnNegotiationResp) =
    ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_EXPLICIT, 1, CAsnNegotiationResp, CAsnNegTokenResp)
ASN1_ITEM_TEMPLATE_END(CAsnNegotiationResp)

// clang-format on

}  // namespace

bool ParseInitialToken(std::span<const std::uint8_t> token, CNegTokenInit& out) {
    // Cleared first so nothing of an earlier parse remains. After a false return out may hold part
    // of the list and must not be used.
    out = {};
    auto parsed = Decode<CAsnInitialToken>(token, ASN1_ITEM_rptr(CAsnGssToken));
    // A nullopt from Dotted compares unequal to the constant, so an identifier that cannot be
    // written out is refused here as well.
    if (!parsed || Dotted(parsed->m_ThisMech) != kSpnegoMech) return false;
    const CAsnNegTokenInit& init = *parsed->m_NegTokenInit;
    int count = sk_ASN1_OBJECT_num(init.m_MechTypes);
    // An empty SEQUENCE OF is well-formed DER, so it must be turned away here: SelectsNtlm and
    // Start read the first entry without a test.
    if (count <= 0) return false;
    for (int i = 0; i < count; ++i) {
        std::optional<std::string> mech = Dotted(sk_ASN1_OBJECT_value(init.m_MechTypes, i));
        if (!mech) return false;
        out.m_MechTypes.push_back(std::move(*mech));
    }
    // The whole token is DER, so the list encodes back to the client's bytes.
    if (!Encode(init.m_MechTypes, ASN1_ITEM_rptr(CAsnMechTypes), out.m_MechTypesDer)) return false;
    out.m_MechToken = Octets(init.m_MechToken);
    out.m_MechListMic = Octets(init.m_MechListMic);
    return true;
}

bool ParseNegTokenResp(std::span<const std::uint8_t> token, CNegTokenResp& out) {
    out = {};
    auto parsed = Decode<CAsnNegTokenResp>(token, ASN1_ITEM_rptr(CAsnNegotiationResp));
    if (!parsed) return false;
    if (parsed->m_NegState != nullptr) {
        std::int64_t state = -1;
        // The range is checked before the cast, so 0 to 3 pass and 4 is refused. Otherwise
        // m_NegState could hold a value with no enumerator.
        if (ASN1_ENUMERATED_get_int64(&state, parsed->m_NegState) != 1 || state < 0 ||
            state > static_cast<std::int64_t>(ENegState::RequestMic))
            return false;
        out.m_NegState = static_cast<ENegState>(state);
    }
    if (parsed->m_SupportedMech != nullptr) {
        out.m_SupportedMech = Dotted(parsed->m_SupportedMech);
        // The field was sent but cannot be expressed, so the token fails instead of looking as if
        // the field were absent.
        if (!out.m_SupportedMech) return false;
    }
    out.m_ResponseToken = Octets(parsed->m_ResponseToken);
    out.m_MechListMic = Octets(parsed->m_MechListMic);
    return true;
}

bool EncodeNegTokenResp(const CNegTokenResp& token, Ntlm::CBytes& out) {
    out.clear();
    const ASN1_ITEM* item = ASN1_ITEM_rptr(CAsnNegotiationResp);
    // The new value starts with its optional fields null, so those not set below are left out of
    // the encoding.
    CAsnPtr<CAsnNegTokenResp> value(reinterpret_cast<CAsnNegTokenResp*>(ASN1_item_new(item)), CItemFree{item});
    if (!value) return false;
    if (token.m_NegState) {
        value->m_NegState = ASN1_ENUMERATED_new();
        if (value->m_NegState == nullptr ||
            ASN1_ENUMERATED_set_int64(value->m_NegState, static_cast<std::int64_t>(*token.m_NegState)) != 1)
            return false;
    }
    if (token.m_SupportedMech) {
        // The 1 restricts the text to dotted numbers, so OpenSSL does not look it up as a name.
        value->m_SupportedMech = OBJ_txt2obj(token.m_SupportedMech->c_str(), 1);
        if (value->m_SupportedMech == nullptr) return false;
    }
    // The chain stops at the first failure, so a half-filled value is never encoded and out stays
    // empty.
    return SetOctets(value->m_ResponseToken, token.m_ResponseToken) &&
           SetOctets(value->m_MechListMic, token.m_MechListMic) && Encode(value.get(), item, out);
}

}  // namespace Platform::Spnego
