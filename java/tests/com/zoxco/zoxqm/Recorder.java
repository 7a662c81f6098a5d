package com.zoxco.zoxqm;

import java.util.ArrayList;
import java.util.List;

/** A listener or timer that keeps what `invoke` was called with. */
class Recorder extends ZoxqmEvent {
  final List<ZoxqmMsg> messages = new ArrayList<>();
  int nulls;

  @Override
  public synchronized void invoke(ZoxqmMsg msg) {
    if (msg == null) {
      nulls++;
    } else {
      messages.add(msg);
    }
    notifyAll();
  }

  synchronized int count() {
    return messages.size() + nulls;
  }

  /** Dispatches the queue until r has `count` calls; false after 30 s without one. */
  static boolean dispatchUntil(int queue, Recorder r, int count) throws ZoxqmException {
    ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
    long idleSince = System.nanoTime();
    int seen = r.count();
    while (r.count() < count) {
      queues.natTimedDispatch(queue, 0.1);
      if (r.count() != seen) {
        seen = r.count();
        idleSince = System.nanoTime();
      } else if (System.nanoTime() - idleSince > 30_000_000_000L) {
        return false;
      }
    }
    return true;
  }
}
