package com.zoxco.zoxqm;

/** Test-only stand-in: the ledger review's upcall target. */
public class ZoxqmCmReviewLedgerInfo {
  public boolean invokeReviewCallback(long msg) {
    return false;
  }
}
