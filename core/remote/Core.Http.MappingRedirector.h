#pragma once
// TCoreHttpMappingRedirector: the redirect server of one URL mapping. It listens on a port the
// system chooses, on every address, and answers every GET with 302 and the mapping's current
// redirect address as its Location; other methods get 405. No login: the clients are the users'
// browsers whose web traffic a mapped rule diverted here.
//
// Thread safety: requests run on the server's connection threads and read the address under the
// mapping's own lock, so an edit of the mapping changes the next answer.

#include <cstdint>

#include "core/remote/Core.Http.Server.h"
#include "core/store/Core.MappingList.h"

namespace qs {

class TCoreHttpMappingRedirector final : public TCoreHttpServer, public ICoreMappingRedirector {
 public:
  // Starts listening at once; raises EHardException when no port can be bound. Item must
  // outlive the server (it owns it).
  explicit TCoreHttpMappingRedirector(const TCoreMappingItem& Item);
  ~TCoreHttpMappingRedirector() override;

  uint16_t Port() const override { return FPort; }

 protected:
  void HandleGet(TCoreHttpRequest& Request, TCoreHttpResponse& Response) override;

 private:
  const TCoreMappingItem& FItem;
  uint16_t FPort = 0;
};

}  // namespace qs
