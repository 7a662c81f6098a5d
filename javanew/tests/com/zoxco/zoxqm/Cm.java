package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;

/** Small helpers of the certified tests. */
final class Cm {
  private Cm() {}

  static int daemonTransport() {
    byte[] d = bytes(Peer.daemon());
    return ZoxqmQmdTransport.zoxqmTransport_Create(null, 0, null, 0, d, d.length);
  }

  /** A certified transport: name and ledger may be null. */
  static int create(int transport, String name, String ledger) {
    return create(transport, name, false, ledger);
  }

  /** The same, asking for old messages (requestOld) when `old`. */
  static int create(int transport, String name, boolean old, String ledger) {
    byte[] n = name == null ? null : bytes(name);
    byte[] l = ledger == null ? null : bytes(ledger);
    return ZoxqmCmTransport.zoxqmcmTransport_Create(transport, n, n == null ? 0 : n.length,
        old, l, l == null ? 0 : l.length, false, null, 0);
  }

  static void send(int cm, String subject, int n) {
    long m = Msgs.numbered(subject, n);
    try {
      ZoxqmCmTransport.zoxqmcmTransport_Send(cm, m, null);
    } finally {
      Msgs.destroy(m);
    }
  }

  static void addListener(int cm, String name, String subject) {
    byte[] n = bytes(name);
    byte[] s = bytes(subject);
    ZoxqmCmTransport.zoxqmcmTransport_AddListener(cm, n, n.length, s, s.length);
  }

  static String sender(long msg) {
    byte[] out = new byte[255];
    int length = ZoxqmCmMsg.zoxqmMsg_GetCMSender(msg, out, null);
    return length < 0 ? null : new String(out, 0, length, java.nio.charset.StandardCharsets.UTF_8);
  }

  static String string(long msg, String field) {
    long at = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(msg, field, (short) 0, null);
    return at == 0 ? null : ZoxqmMsg.zoxqmMsg_GetStringUTF8(msg, Natives.index(at), null);
  }
}
