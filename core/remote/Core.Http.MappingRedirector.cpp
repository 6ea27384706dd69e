#include "core/remote/Core.Http.MappingRedirector.h"

#include <vector>

namespace qs {

TCoreHttpMappingRedirector::TCoreHttpMappingRedirector(const TCoreMappingItem& Item) : FItem(Item) {
  AllowedMethods = THttpMethods{THttpMethod::hmGet};
  SetDefaultPort(0);
  // A browser's idle connection would hold up the server's end when the mapping goes.
  SetKeepAlive(false);
  TCoreHttpLimits limits = GetLimits();
  limits.ThreadCount = 4;
  limits.MaxBodySize = 4096;
  SetLimits(limits);
  Activate();
  const std::vector<uint16_t> ports = GetBoundPorts();
  if (!ports.empty()) FPort = ports.front();
}

TCoreHttpMappingRedirector::~TCoreHttpMappingRedirector() { Deactivate(); }

void TCoreHttpMappingRedirector::HandleGet(TCoreHttpRequest&, TCoreHttpResponse&) {
  RaiseStatus(302, FItem.GetRedirectURL());
}

}  // namespace qs
