package com.zoxco.zoxqm;

/**
 * A certified transport as the older classes see it: the ledger review hands
 * each entry to {@link #invokeReview}, which passes it on to the callback.
 */
public class ZoxqmCmTransport {
  /** What a program gives the review: true ends it. */
  public interface ReviewCallback {
    boolean onLedgerMsg(ZoxqmCmTransport cm, byte[] subject, ZoxqmMsg msg, Object closure);
  }

  public boolean invokeReview(Object callback, byte[] subject, ZoxqmMsg msg, Object closure) {
    return ((ReviewCallback) callback).onLedgerMsg(this, subject, msg, closure);
  }
}
