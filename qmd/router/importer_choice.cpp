/*
 * Ranks this router against each peer, then folds the results into one yes or no on subscribing;
 * both functions are pure, reading only the view.
 */
#include "qmd/router/importer_choice.h"

bool peerIsBetterImporter(const ImporterView& view, const ImporterPeer& peer) {
  if (peer.cost != view.ownCost) return peer.cost < view.ownCost;
  if (view.olderThan67) return peer.greaterAddress;
  if (view.ownWeight != peer.weight) return view.ownWeight < peer.weight;
  return view.olderThan76 ? peer.greaterAddress : peer.better;
}

bool localNetworkWanted(const ImporterView& view) {
  bool asked = false, better = false, betterImports = false, anyImports = view.ownImports;
  for (const ImporterPeer& peer : view.peers) {
    anyImports = anyImports || peer.imports;
    asked = asked || peer.asked;
    if (peerIsBetterImporter(view, peer)) {
      better = true;
      betterImports = betterImports || peer.imports;
    }
  }
  // A peer's request is served unless a better importer is there for it.
  if (asked && !better) return true;
  if (!view.sourceExports || !view.clientsWant || !anyImports || !view.borderAgrees) return false;
  // Here a better peer blocks this router only if it imports the subject itself; a better one that
  // does not leaves the work to an importer.
  if (view.olderThan67) return view.ownImports && !betterImports;
  return !better;
}
