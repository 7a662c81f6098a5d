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
}
