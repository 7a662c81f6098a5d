package com.zoxco.zoxqm;

/** Test-only stand-in: a plain instance marks a dispatch that timed out. */
public class ZoxqmEvent {
  public ZoxqmEvent() {}
}
