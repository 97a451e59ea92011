/* Adds a DER certificate to the machine's trusted roots, for a test prefix
   whose https server has a throwaway certificate.
   Usage: add_root_certificate CERT.der */
#include <windows.h>
#include <wincrypt.h>
#include <stdio.h>

int wmain(int argc, wchar_t** argv) {
    static BYTE certificate[65536];
    DWORD size = 0;
    HANDLE file;
    HCERTSTORE store;
    if (argc != 2) {
        fputs("usage: add_root_certificate CERT.der\n", stderr);
        return 2;
    }
    file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE || !ReadFile(file, certificate, sizeof certificate, &size, NULL)) {
        fprintf(stderr, "add_root_certificate: cannot read the certificate (error %lu)\n", GetLastError());
        return 1;
    }
    CloseHandle(file);
    store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store == NULL ||
        !CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, certificate, size,
                                          CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
        fprintf(stderr, "add_root_certificate: cannot add it to the trusted roots (error 0x%lx)\n", GetLastError());
        return 1;
    }
    CertCloseStore(store, 0);
    return 0;
}
