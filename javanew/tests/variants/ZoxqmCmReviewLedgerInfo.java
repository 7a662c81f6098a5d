package com.zoxco.zoxqm;

/** A ledger-review class without its upcall: initialisation must refuse it. */
public class ZoxqmCmReviewLedgerInfo {}
