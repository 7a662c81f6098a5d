package com.zoxco.zoxqm;

/** Test-only stand-in: a library status raised by a native. */
public class ZoxqmException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  private final int status;

  public ZoxqmException(int status) {
    super("zoxqm status " + status);
    this.status = status;
  }

  public int getStatus() {
    return status;
  }
}
