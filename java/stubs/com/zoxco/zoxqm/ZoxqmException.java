package com.zoxco.zoxqm;

/** A failure of the library, with its status. */
public class ZoxqmException extends Exception {
  private static final long serialVersionUID = 1L;
  private final int status;

  public ZoxqmException(String message, int status) {
    super(message);
    this.status = status;
  }

  public int getStatus() {
    return status;
  }
}
