#pragma once
// Port and URL mappings: traffic of a rule redirected to a local port or to a URL.
//
// Thread safety: none; the core guards its mappings with the mapping list lock.

#include <cstdint>
#include <string>

#include "common/Common.Types.h"

namespace qs {

enum class TMappingType : uint8_t { mtLocalPort, mtRedirectURL };
template <>
inline constexpr int kEnumValueCount<TMappingType> = 2;

class TCommonMappingItem : public TManagedItem {
 public:
  QS_REMOTABLE(TCommonMappingItem)

  TMappingType MappingType = TMappingType::mtLocalPort;
  uint16_t LocalPort = 0;

  // The core parses the URL when it is set; the shared record only stores it.
  virtual std::string GetRedirectURL() const;
  virtual void SetRedirectURL(const std::string& Value);

 protected:
  std::string RedirectURLValue;
};

}  // namespace qs
