// The steps of HPKE base mode (suite ids, labelled HKDF, DHKEM encap and decap, the key
// schedule, single-shot seal and open for any AES-GCM suite), for the suite's own source and
// its tests against the published vectors. Include from vrelid/crypto/*.cpp only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vrelid/crypto/hpke.h"

namespace vrelid {

// "KEM" || I2OSP(kem_id, 2).
const std::string& hpkeKEMSuiteID();
// "HPKE" || I2OSP(kem_id, 2) || I2OSP(kdf_id, 2) || I2OSP(aead_id, 2).
std::string hpkeSuiteID(HpkeAEAD aead);

// LabeledExtract and LabeledExpand of RFC 9180 section 4 over HKDF-SHA256.
base::Result<std::string> hpkeLabeledExtract(std::string_view suite_id, std::string_view salt,
                                             std::string_view label, std::string_view ikm);
base::Result<std::string> hpkeLabeledExpand(std::string_view suite_id, std::string_view prk,
                                            std::string_view label, std::string_view info,
                                            size_t length);

// DHKEM's shared secret: ExtractAndExpand(DH(private, peer public), enc || recipient public).
base::Result<std::string> hpkeDHKEMExtractAndExpand(std::string_view private_key,
                                                    std::string_view peer_public_key,
                                                    std::string_view encapsulated_key,
                                                    std::string_view recipient_public_key);

struct HpkeEncapsulation {
  std::string shared_secret;
  std::string encapsulated_key;  // the ephemeral public key
};

// Encap with the given ephemeral private key (deterministic: tests use RFC 9180's skEm).
base::Result<HpkeEncapsulation> hpkeEncapWithEphemeral(std::string_view recipient_public_key,
                                                       std::string_view ephemeral_private_key);
base::Result<std::string> hpkeDecap(std::string_view encapsulated_key,
                                    std::string_view recipient_private_key);

struct HpkeContext {
  std::string key;         // Nk bytes
  std::string base_nonce;  // Nn bytes
  std::string exporter_secret;
};

// The base-mode key schedule (empty PSK and PSK id).
base::Result<HpkeContext> hpkeKeySchedule(std::string_view shared_secret, std::string_view info,
                                          HpkeAEAD aead = kHpkeAES256GCM);

// Single-shot base-mode seal and open for any AES-GCM suite.
base::Result<HpkeSealed> hpkeBaseSeal(HpkeAEAD aead, std::string_view recipient_public_key,
                                      std::string_view ephemeral_private_key, std::string_view info,
                                      std::string_view aad, std::string_view plaintext);
base::Result<std::string> hpkeBaseOpen(HpkeAEAD aead, std::string_view recipient_private_key,
                                       std::string_view encapsulated_key, std::string_view info,
                                       std::string_view aad, std::string_view ciphertext);

}  // namespace vrelid
