// ctest-labels: unit concurrency
// ctest-timeout: 300
// Moving connected clients between services, in one process: test clients
// on loopback framed streams against the daemon core, the moves driven as
// the manager's protocol thread drives them.
#include "qmd/manager/client_moves.h"

#include <arpa/inet.h>

#include <mutex>
#include <utility>
#include <vector>

#include "qmd/client/client_fixture.hpp"
#include "qmd/client/client_service.h"
#include "qmd/core/network.h"
#include "qmd/core/service.h"

namespace {

// A test client attached to `service` (host order) and its session (with
// a reference, NULL when it did not come up).
ClientSession* Connect(TestClient& client, zoxqm_u16 service) {
  InitFields f;
  f.service = std::to_string(service);
  client.Send(MakeInit(f));
  if (client.Received(0) == nullptr) return nullptr;
  ClientSession* found = nullptr;
  for (ClientSession* s : clientsInTable()) {
    bool match = false;
    {
      std::lock_guard<std::recursive_mutex> hold(s->mutex);
      match = found == nullptr && s->service != nullptr && s->servicePort == htons(service);
    }
    if (match)
      found = s;
    else
      releaseClient(s);
  }
  return found;
}

// The observer's view: the session that moves, and the target's last
// session that ends when the move opens the target.
ClientSession* gMoving = nullptr;
ClientSession* gEnding = nullptr;
int gTargetOpenings = 0;

void EndTheTargetsLastSession(DaemonService* service, ClientSession* session) {
  if (session != gMoving || service->port != htons(7600)) return;
  ++gTargetOpenings;
  if (ClientSession* ending = std::exchange(gEnding, nullptr)) endClientSession(nullptr, ending);
}

// A port map moves a client to a port whose service loses its last session
// between its opening for the move and the client's join (that session's
// end runs on another thread of the daemon): the service is opened again,
// the move is applied and committed, and the client ends on an active
// service with its networks kept, none lingering towards its close.
TEST_F(ClientSessionTest, PortMoveToAServiceWhoseLastSessionEndsMeanwhile) {
  TestClient mover, leaver;
  ClientSession* moving = Connect(mover, 7601);
  ASSERT_NE(moving, nullptr);
  ClientSession* ending = Connect(leaver, 7600);
  ASSERT_NE(ending, nullptr);
  gMoving = moving;
  gEnding = ending;
  gTargetOpenings = 0;
  setServiceOpenedObserver(EndTheTargetsLastSession);
  PortMap ports;
  ports.version = 1;
  ports.ports[htons(7601)] = htons(7600);
  AffectedClients affected;
  const zoxqm_status applied = qmdmApplyPortMap(ports, {}, {}, &affected);
  setServiceOpenedObserver(nullptr);
  releaseClient(ending);
  EXPECT_EQ(gEnding, nullptr);    // it did end at the opening
  EXPECT_EQ(gTargetOpenings, 2);  // the first opening found the service that then closed
  if (applied != ZOXQM_OK) {
    qmdmRollbackClients(&affected);
    releaseClient(moving);
    FAIL() << "apply: " << zoxqmStatus_GetText(applied);
  }
  ASSERT_EQ(affected.size(), 1u);
  EXPECT_EQ(affected[0].kind, 3);
  ASSERT_QM_OK(finalizeUpdate(&affected));
  {
    std::lock_guard<std::recursive_mutex> hold(moving->mutex);
    EXPECT_TRUE(moving->active);
    EXPECT_EQ(moving->servicePort, htons(7600));
    EXPECT_EQ(moving->updateState, kUpdateIdle);
  }
  const zoxqm_u32 movedId = moving->clientId.load();
  releaseClient(moving);
  DaemonService* service = nullptr;
  ASSERT_TRUE(acquireService(&service, htons(7600)));
  EXPECT_EQ(service->clients.size(), 1u);
  EXPECT_EQ(service->clients.count(movedId), 1u);
  DaemonNetwork* networks[] = {service->sendNetwork, service->listenNetwork, service->p2pNetwork};
  for (DaemonNetwork* n : networks) {
    ASSERT_NE(n, nullptr);
    std::lock_guard<std::recursive_mutex> hold(n->mutex);
    EXPECT_TRUE(n->active);
    EXPECT_EQ(n->lingerTimer, 0u);
  }
  unlockService(service);
}

}  // namespace
