#include "vrax-cloak/tls/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "vrax-cloak/tls/client_hello.hpp"
#include "vrax-cloak/tls/handshake_error.hpp"
#include "vrax-core/socket_address.hpp"

namespace vrax::tls {

namespace {

template <auto free_fn>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    free_fn(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

struct StackDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509StackPtr = std::unique_ptr<STACK_OF(X509), StackDeleter>;

X509Ptr parse_der(ByteSpan der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

struct SchemeInfo {
  const EVP_MD* md;
  bool rsa;  // else ECDSA
  bool pss;
};

std::optional<SchemeInfo> scheme(std::uint16_t id) {
  switch (id) {
    case 0x0403: return SchemeInfo{EVP_sha256(), false, false};
    case 0x0503: return SchemeInfo{EVP_sha384(), false, false};
    case 0x0203: return SchemeInfo{EVP_sha1(), false, false};
    case 0x0804: return SchemeInfo{EVP_sha256(), true, true};
    case 0x0805: return SchemeInfo{EVP_sha384(), true, true};
    case 0x0806: return SchemeInfo{EVP_sha512(), true, true};
    case 0x0401: return SchemeInfo{EVP_sha256(), true, false};
    case 0x0501: return SchemeInfo{EVP_sha384(), true, false};
    case 0x0601: return SchemeInfo{EVP_sha512(), true, false};
    case 0x0201: return SchemeInfo{EVP_sha1(), true, false};
  }
  return std::nullopt;
}

// system_store: the system's roots, read once per process. Reading and
// parsing the bundle for every handshake would stall the event loop each
// time; the store is not changed after loading and is safe to share.
X509_STORE* system_store() {
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s && X509_STORE_set_default_paths(s) != 1) {
      X509_STORE_free(s);
      s = nullptr;
    }
    return s;
  }();
  return store;
}

}  // namespace

std::expected<std::vector<ByteSpan>, std::string> parse_certificate_message(ByteSpan body) {
  if (body.empty()) return std::unexpected("Certificate handshake body is empty");
  ByteReader r(body);
  auto context = r.prefixed8();
  auto list_len = context ? r.u24() : std::nullopt;
  if (!list_len) return std::unexpected("Certificate handshake truncated (context/list length)");
  auto list = r.take(*list_len);
  if (!list) return std::unexpected("Certificate list length overflow");
  std::vector<ByteSpan> chain;
  ByteReader lr(*list);
  while (!lr.empty()) {
    auto cert_len = lr.u24();
    if (!cert_len) return std::unexpected("Certificate entry header truncated");
    auto cert = lr.take(*cert_len);
    if (!cert) return std::unexpected("Certificate entry length overflow");
    auto ext_len = lr.u16();
    if (!ext_len) return std::unexpected("Certificate extensions length truncated");
    if (!lr.skip(*ext_len)) return std::unexpected("Certificate extensions overflow");
    chain.push_back(*cert);
  }
  if (chain.empty()) return std::unexpected("server sent empty certificate chain");
  return chain;
}

std::expected<CertificateVerify, std::string> parse_certificate_verify(ByteSpan body) {
  ByteReader r(body);
  auto id = r.u16();
  auto sig = id ? r.prefixed16() : std::nullopt;
  if (!sig || !r.empty()) return std::unexpected("CertificateVerify malformed");
  return CertificateVerify{*id, *sig};
}

std::expected<void, std::string> verify_chain(const std::vector<ByteSpan>& chain, const CertPolicy& policy,
                                              std::string_view server_name, std::time_t now) {
  if (chain.empty()) return std::unexpected("server sent empty certificate chain");
  if (server_name.empty()) return std::unexpected("no server name to check the certificate against");
  X509Ptr leaf = parse_der(chain.front());
  if (!leaf) return std::unexpected("cannot parse end-entity certificate");
  X509StackPtr intermediates(sk_X509_new_null());
  for (std::size_t i = 1; i < chain.size(); ++i) {
    X509Ptr c = parse_der(chain[i]);
    if (!c) return std::unexpected("cannot parse intermediate certificate");
    if (sk_X509_push(intermediates.get(), c.get()) == 0) return std::unexpected("out of memory");
    c.release();
  }

  StorePtr store;
  if (policy.check == CertCheck::TrustedCertificate) {
    store.reset(X509_STORE_new());
    if (!store) return std::unexpected("out of memory");
    X509Ptr anchor = parse_der(policy.trusted_der);
    if (!anchor) return std::unexpected("cannot parse trusted certificate");
    if (X509_STORE_add_cert(store.get(), anchor.get()) != 1) return std::unexpected("cannot use trusted certificate");
    // The configured certificate may be the server's own: it is an anchor even if it is no CA.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
    X509_STORE* shared = system_store();
    if (!shared || X509_STORE_up_ref(shared) != 1) return std::unexpected("cannot load the system certificate store");
    store.reset(shared);
  }

  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), intermediates.get()) != 1)
    return std::unexpected("out of memory");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, now);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string name(server_name);
  const bool is_ip = parse_ip_address(name).has_value();
  const int named = is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (named != 1) return std::unexpected("invalid server name for certificate check");
  if (X509_verify_cert(ctx.get()) != 1)
    return std::unexpected(X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  return {};
}

Bytes server_signature_content(ByteSpan transcript_hash) {
  Bytes content(64, 0x20);
  append(content, as_bytes("TLS 1.3, server CertificateVerify"));
  content.push_back(0);
  append(content, transcript_hash);
  return content;
}

std::expected<void, std::string> verify_server_signature(ByteSpan leaf_der, const CertificateVerify& cv,
                                                         ByteSpan transcript_hash) {
  const bool offered = std::find(offered_signature_schemes.begin(), offered_signature_schemes.end(), cv.scheme) !=
                       offered_signature_schemes.end();
  const auto info = scheme(cv.scheme);
  if (!offered || !info) return std::unexpected("signature scheme 0x" + hex4(cv.scheme) + " was not offered");
  X509Ptr leaf = parse_der(leaf_der);
  if (!leaf) return std::unexpected("cannot parse end-entity certificate");
  PkeyPtr key(X509_get_pubkey(leaf.get()));
  if (!key) return std::unexpected("cannot read the certificate's public key");
  if (EVP_PKEY_is_a(key.get(), info->rsa ? "RSA" : "EC") != 1)
    return std::unexpected("signature scheme 0x" + hex4(cv.scheme) + " does not match the certificate key");

  const Bytes content = server_signature_content(transcript_hash);
  MdCtxPtr md_ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md_ctx || EVP_DigestVerifyInit(md_ctx.get(), &pctx, info->md, nullptr, key.get()) != 1)
    return std::unexpected("cannot set up signature check");
  if (info->pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return std::unexpected("cannot set up signature check");
  if (EVP_DigestVerify(md_ctx.get(), cv.signature.data(), cv.signature.size(), content.data(), content.size()) != 1)
    return std::unexpected("CertificateVerify signature invalid");
  return {};
}

}  // namespace vrax::tls
