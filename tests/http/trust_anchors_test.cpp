// The compiled-in trust anchors.
#include "http/trust_anchors.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// certdata.txt read by a parser of this test's own: each object's attributes, octal values as
// their bytes ("TYPE VALUE" for the others).
std::vector<std::map<std::string, std::string>> certdata_objects() {
  std::ifstream in(TERVALIN_CERTDATA);
  EXPECT_TRUE(in) << TERVALIN_CERTDATA;
  std::vector<std::map<std::string, std::string>> objects(1);
  std::string line;
  while (std::getline(in, line) && line.rfind("BEGINDATA", 0) != 0) {
  }
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!objects.back().empty()) objects.emplace_back();
      continue;
    }
    if (line[0] == '#') continue;
    std::istringstream words(line);
    std::string name;
    std::string type;
    words >> name >> type;
    if (type != "MULTILINE_OCTAL") {
      objects.back()[name] = line.substr(name.size() + 1);
      continue;
    }
    std::string bytes;
    while (std::getline(in, line) && line != "END") {
      for (std::size_t k = 0; k + 3 < line.size(); k += 4) {
        bytes += static_cast<char>(std::stoi(line.substr(k + 1, 3), nullptr, 8));
      }
    }
    objects.back()[name] = bytes;
  }
  return objects;
}

// A distrust date as certdata.txt writes it (UTCTime).
std::string utc_time(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
  return text;
}

// The compiled-in table is Mozilla's decision as certdata.txt records it: every certificate
// whose trust object makes it a trusted delegator for server authentication, and no other,
// each with its server distrust date when it has one.
TEST(TrustAnchors, AreCertdataServerRootsWithTheirDates) {
  const auto objects = certdata_objects();
  std::map<std::string, std::string> server_trust;
  for (const auto& object : objects) {
    if (object.count("CKA_CLASS") == 0 || object.at("CKA_CLASS") != "CK_OBJECT_CLASS CKO_NSS_TRUST")
      continue;
    server_trust[object.at("CKA_ISSUER") + object.at("CKA_SERIAL_NUMBER")] =
        object.at("CKA_TRUST_SERVER_AUTH");
  }
  std::map<std::string, std::string> expected;  // DER -> distrust date ("" for none)
  for (const auto& object : objects) {
    if (object.count("CKA_CLASS") == 0 ||
        object.at("CKA_CLASS") != "CK_OBJECT_CLASS CKO_CERTIFICATE") {
      continue;
    }
    const auto trust = server_trust.find(object.at("CKA_ISSUER") + object.at("CKA_SERIAL_NUMBER"));
    if (trust == server_trust.end() || trust->second != "CK_TRUST CKT_NSS_TRUSTED_DELEGATOR") {
      continue;
    }
    const std::string& date = object.at("CKA_NSS_SERVER_DISTRUST_AFTER");
    expected[object.at("CKA_VALUE")] = date == "CK_BBOOL CK_FALSE" ? "" : date;
  }
  std::map<std::string, std::string> compiled;
  for (const auto& anchor : http::public_trust_anchors()) {
    compiled[std::string(reinterpret_cast<const char*>(anchor.der), anchor.size)] =
        anchor.server_distrust_after == 0 ? "" : utc_time(anchor.server_distrust_after);
  }
  EXPECT_EQ(compiled.size(), expected.size());
  EXPECT_TRUE(compiled == expected);
  std::size_t dated = 0;
  for (const auto& [der, date] : expected) dated += date.empty() ? 0u : 1u;
  EXPECT_GE(dated, 9u);  // four Entrust, four AffirmTrust and GLOBALTRUST 2020 in this release
}

// The one constraint NSS imposes on a root of the store, byte for byte as NSS has it
// (lib/certdb/genname.c, TUBITAK1_NAME_CONSTRAINTS), and on no other root.
TEST(TrustAnchors, TheConstraintThatNssImposes) {
  const std::string nss_der =
      "\x30\x65\xa0\x63"
      "\x30\x09\x82\x07.gov.tr\x30\x09\x82\x07.k12.tr\x30\x09\x82\x07.pol.tr"
      "\x30\x09\x82\x07.mil.tr\x30\x09\x82\x07.tsk.tr\x30\x09\x82\x07.kep.tr"
      "\x30\x09\x82\x07.bel.tr\x30\x09\x82\x07.edu.tr\x30\x09\x82\x07.org.tr";
  std::vector<std::string> constrained;
  for (const auto& anchor : http::public_trust_anchors()) {
    if (anchor.imposed_name_constraints.empty()) continue;
    constrained.emplace_back(anchor.name);
    EXPECT_EQ(
        std::string(anchor.imposed_name_constraints.begin(), anchor.imposed_name_constraints.end()),
        nss_der);
    EXPECT_EQ(anchor.permitted_names,
              ".gov.tr .k12.tr .pol.tr .mil.tr .tsk.tr .kep.tr .bel.tr .edu.tr .org.tr");
  }
  EXPECT_EQ(constrained, std::vector<std::string>{"TUBITAK Kamu SM SSL Kok Sertifikasi - Surum 1"});
}

}  // namespace
