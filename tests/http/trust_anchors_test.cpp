// The compiled-in trust anchors.
#include "http/trust_anchors.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <set>
#include <string>

namespace {

// The compiled-in set is the public roots of the day: the well-known ones are in it, those
// that Mozilla has removed are not, and every entry is a root whose subject hash is right.
TEST(TrustAnchors, ThePublicSetOfTheDay) {
  const auto anchors = http::public_trust_anchors();
  std::set<std::string> names;
  for (const auto& anchor : anchors) {
    names.emplace(anchor.name);
    const unsigned char* der = anchor.der;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(anchor.size));
    ASSERT_NE(cert, nullptr) << anchor.name;
    EXPECT_EQ(X509_NAME_hash_ex(X509_get_subject_name(cert), nullptr, nullptr, nullptr),
              anchor.subject_hash)
        << anchor.name;
    EXPECT_EQ(X509_check_issued(cert, cert), X509_V_OK) << anchor.name;
    X509_free(cert);
  }
  EXPECT_GE(anchors.size(), 130u);
  for (const char* name :
       {"ISRG Root X1", "ISRG Root X2", "DigiCert Global Root G2", "GlobalSign Root R46",
        "USERTrust RSA Certification Authority", "Amazon Root CA 1", "GTS Root R1"}) {
    EXPECT_EQ(names.count(name), 1u) << name;
  }
  for (const char* name : {"TrustCor RootCert CA-1", "TrustCor RootCert CA-2", "TrustCor ECA-1",
                           "E-Tugra Certification Authority", "E-Tugra Global Root CA RSA v3",
                           "E-Tugra Global Root CA ECC v3"}) {
    EXPECT_EQ(names.count(name), 0u) << name;
  }
}

}  // namespace
