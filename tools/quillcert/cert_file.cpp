// Certificate, PKCS#12 and password files for quillcert.
#include "cert_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util/encodings.h"

namespace quillcert {

bool ReadFile(const std::string& path, Bytes* data) {
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return false;
    data->clear();
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        data->insert(data->end(), buf, buf + n);
    bool ok = ferror(f) == 0;
    fclose(f);
    return ok;
}

bool CertificatesOf(const Bytes& file, std::vector<Bytes>* certs, std::string* error) {
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    std::string text(file.begin(), file.end());
    size_t at = text.find(kBegin);
    if (at == std::string::npos) {
        certs->push_back(file);  // DER
        return true;
    }
    while (at != std::string::npos) {
        size_t start = at + strlen(kBegin);
        size_t end = text.find(kEnd, start);
        if (end == std::string::npos) {
            *error = "PEM block without its END line";
            return false;
        }
        std::string body = text.substr(start, end - start);
        BYTE* der = nullptr;
        int length = 0;
        if (b64decode(body.c_str(), &der, &length) != 0 || length <= 0) {
            *error = "PEM block is not valid base64";
            return false;
        }
        certs->emplace_back(der, der + length);
        free(der);
        at = text.find(kBegin, end);
    }
    return true;
}

bool ReadPassword(const std::string& path, std::string* password, std::string* error) {
    FILE* f = path.empty() ? stdin : fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = "cannot read the password file " + path;
        return false;
    }
    password->clear();
    int c;
    while ((c = fgetc(f)) != EOF && c != '\n')
        password->push_back(static_cast<char>(c));
    if (!password->empty() && password->back() == '\r')
        password->pop_back();
    if (f != stdin)
        fclose(f);
    return true;
}

void Wipe(std::string* secret) {
    volatile char* p = secret->empty() ? nullptr : &(*secret)[0];
    for (size_t i = 0; i < secret->size(); ++i)
        p[i] = 0;
    secret->clear();
}

void Wipe(Bytes* secret) {
    volatile unsigned char* p = secret->data();
    for (size_t i = 0; i < secret->size(); ++i)
        p[i] = 0;
    secret->clear();
}

}  // namespace quillcert
