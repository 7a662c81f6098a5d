package com.zoxco.zoxqm;

/** Test-only stand-in for the timer class the natives look up. */
public class ZoxqmTimer {}
