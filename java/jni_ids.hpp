// The cached Java identifiers of the push model. Several threads may look
// them up at once (each writes the same values); a class reference is
// published before its method id, so whoever sees the id sees the class.
#ifndef ZOXQM_JAVA_JNI_IDS_HPP
#define ZOXQM_JAVA_JNI_IDS_HPP

#include <jni.h>

// ZoxqmEvent.invoke(ZoxqmMsg); null with an exception pending.
jmethodID qmjni_InvokeId(JNIEnv* env);
// The ZoxqmMsg constructor from four byte arrays and its class.
jmethodID qmjni_MsgConstructor(JNIEnv* env, jclass* cls);

// Set by the classes' own initialisers (with their class loader).
void qmjni_PublishEventClass(JNIEnv* env, jclass cls);
void qmjni_PublishMsgClass(JNIEnv* env, jclass cls);

#endif  // ZOXQM_JAVA_JNI_IDS_HPP
