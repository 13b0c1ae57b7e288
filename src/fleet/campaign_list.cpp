#include "fleet/campaign_list.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include "fleet/fleet_store.h"
#include "records/number_import.h"

namespace callforge::fleet {

std::string FileSha256(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                        &std::fclose);
  if (!file) return {};
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  unsigned char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), file.get())) > 0)
    if (EVP_DigestUpdate(ctx.get(), buffer, n) != 1) return {};
  if (std::ferror(file.get())) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

bool ReadCampaignList(const std::string& path, CampaignList& out) {
  out = CampaignList{};
  if (!ReadNumberList(
          path, kMaxCampaignNumbers, [&](const char* number) { out.Numbers.emplace_back(number); },
          &out.SkippedLines))
    return false;
  out.ContentHash = FileSha256(path);
  return !out.ContentHash.empty();
}

}  // namespace callforge::fleet
