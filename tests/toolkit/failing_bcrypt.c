/* A stand-in for System32's bcrypt.dll whose BCryptHashData always fails
 * (STATUS_UNSUCCESSFUL) while every other call succeeds and BCryptFinishHash
 * hands out zeros: a digest made through it that ignores a status comes out
 * wrong instead of failing. The planted-DLL test puts it in System32 of a
 * copy of its Wine prefix. */
#include <windows.h>

#define EXPORT __declspec(dllexport)

EXPORT LONG WINAPI BCryptOpenAlgorithmProvider(void** algorithm, const wchar_t* id, const wchar_t* implementation,
                                               ULONG flags) {
    (void)id, (void)implementation, (void)flags;
    *algorithm = (void*)1;
    return 0;
}

EXPORT LONG WINAPI BCryptCloseAlgorithmProvider(void* algorithm, ULONG flags) {
    (void)algorithm, (void)flags;
    return 0;
}

EXPORT LONG WINAPI BCryptCreateHash(void* algorithm, void** hash, UCHAR* object, ULONG object_size, UCHAR* secret,
                                    ULONG secret_size, ULONG flags) {
    (void)algorithm, (void)object, (void)object_size, (void)secret, (void)secret_size, (void)flags;
    *hash = (void*)2;
    return 0;
}

EXPORT LONG WINAPI BCryptHashData(void* hash, UCHAR* input, ULONG size, ULONG flags) {
    (void)hash, (void)input, (void)size, (void)flags;
    return (LONG)0xC0000001;
}

EXPORT LONG WINAPI BCryptFinishHash(void* hash, UCHAR* output, ULONG size, ULONG flags) {
    (void)hash, (void)flags;
    for (ULONG i = 0; i < size; ++i) output[i] = 0;
    return 0;
}

EXPORT LONG WINAPI BCryptDestroyHash(void* hash) {
    (void)hash;
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE self, DWORD reason, LPVOID reserved) {
    (void)self, (void)reason, (void)reserved;
    return TRUE;
}
