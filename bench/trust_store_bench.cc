// CPU time of setting up the trusted roots of a TLS context and verifying one chain with them,
// the way the POSIX transport does once per run:
//   eager file    X509_STORE_load_file of the system's CA file: every certificate parsed
//   eager bundle  the same file from memory, read with PEM_read_bio_X509 into a store
//   lazy bundle   the same file from memory read as a CA bundle, then UseTrustedRoots with it
//   lazy system   UseTrustedRoots with no bundle: the system's roots (the hashed directory
//                 where the machine has one)
// The chain is one root of the system's file, verified as a chain of its own: a send needs one
// root, and the checks above it (the intermediate's and the server's signatures) cost the same
// whichever way the root was found.
//
// "cold" runs each kind once in a fresh process of its own, as the tool does; "warm" runs it
// many times in one process. Both are milliseconds of CPU per set-up and verification, median
// of the runs, and the speed-up over "eager file".
//
// Usage: trust_store_bench [subject text of the root]   (default "Amazon Root CA 1"; Release)
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/system.h"
#include "tls/openssl_roots.h"
#include "tls/system_roots.h"

namespace {

double CpuMilliseconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Setup {
  std::string file;  // the system's CA file
  std::string pem;   // its contents
  X509* root = nullptr;
};

// The PEM text of the first certificate of the file whose subject contains `wanted`, else of
// the middle one.
std::string PickRoot(const std::string& pem, const std::string& wanted) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<X509*> certs;
  X509* found = nullptr;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char subject[512];
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    if (found == nullptr && std::strstr(subject, wanted.c_str()) != nullptr) found = cert;
    certs.push_back(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (found == nullptr && !certs.empty()) found = certs[certs.size() / 2];
  std::string text;
  if (found != nullptr) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(out, found);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    text.assign(data, static_cast<std::size_t>(size));
    BIO_free(out);
  }
  for (X509* cert : certs) X509_free(cert);
  return text;
}

X509* ReadCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

bool Verified(SSL_CTX* ctx, X509* target) {
  X509_STORE_CTX* verify = X509_STORE_CTX_new();
  X509_STORE_CTX_init(verify, SSL_CTX_get_cert_store(ctx), target, nullptr);
  const bool ok = X509_verify_cert(verify) == 1;
  X509_STORE_CTX_free(verify);
  return ok;
}

struct Kind {
  const char* name;
  std::function<void(SSL_CTX*, const Setup&)> set_up;
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"eager file",
       [](SSL_CTX* ctx, const Setup& setup) {
         X509_STORE* store = X509_STORE_new();
         SSL_CTX_set_cert_store(ctx, store);
         X509_STORE_load_file(store, setup.file.c_str());
       }},
      {"eager bundle",
       [](SSL_CTX* ctx, const Setup& setup) {
         X509_STORE* store = X509_STORE_new();
         SSL_CTX_set_cert_store(ctx, store);
         BIO* bio = BIO_new_mem_buf(setup.pem.data(), static_cast<int>(setup.pem.size()));
         while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
           X509_STORE_add_cert(store, cert);
           X509_free(cert);
         }
         BIO_free(bio);
         ERR_clear_error();
       }},
      {"lazy bundle",
       [](SSL_CTX* ctx, const Setup& setup) {
         (void)tls::UseTrustedRoots(ctx, tls::CaBundle::Read(setup.pem), platform::RealSystem());
       }},
      {"lazy system",
       [](SSL_CTX* ctx, const Setup&) {
         (void)tls::UseTrustedRoots(ctx, nullptr, platform::RealSystem());
       }},
  };
  return kinds;
}

// Milliseconds of CPU per set-up and verification, one sample per run.
std::vector<double> Measure(const Kind& kind, const Setup& setup, int runs) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  std::vector<double> samples;
  for (int run = 0; run < runs; ++run) {
    const double start = CpuMilliseconds();
    kind.set_up(ctx, setup);
    const bool ok = Verified(ctx, setup.root);
    samples.push_back(CpuMilliseconds() - start);
    if (!ok) {
      std::fprintf(stderr, "%s: the root did not verify\n", kind.name);
      std::exit(1);
    }
  }
  SSL_CTX_free(ctx);
  return samples;
}

// Runs `kind` once in a fresh process of its own; its CPU milliseconds.
double MeasureCold(int kind, const std::string& root_pem) {
  int out[2];
  if (pipe(out) != 0) std::exit(1);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    const std::string index = std::to_string(kind);
    execl("/proc/self/exe", "trust_store_bench", "--once", index.c_str(), root_pem.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  char text[64] = {};
  const ssize_t n = read(out[0], text, sizeof text - 1);
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (n <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
  return std::atof(text);
}

}  // namespace

int main(int argc, char** argv) {
  Setup setup;
  for (const char* file : tls::kSystemRootFiles) {
    auto pem = platform::RealSystem().ReadFile(file, tls::kMaxSystemRootsBytes);
    if (!pem) continue;
    setup.file = file;
    setup.pem = std::move(*pem);
    break;
  }
  // A child: one run of one kind. It parses nothing but the root before, as a TLS client
  // parses only the server's chain before it verifies it.
  if (argc == 4 && std::strcmp(argv[1], "--once") == 0) {
    setup.root = ReadCertificate(argv[3]);
    const Kind& kind = Kinds().at(static_cast<std::size_t>(std::atoi(argv[2])));
    std::printf("%.4f\n", Measure(kind, setup, 1)[0]);
    X509_free(setup.root);
    return 0;
  }

  const std::string root_pem = PickRoot(setup.pem, argc > 1 ? argv[1] : "Amazon Root CA 1");
  setup.root = ReadCertificate(root_pem);
  if (setup.root == nullptr) {
    std::fprintf(stderr, "no system CA file with certificates\n");
    return 1;
  }
  char subject[512];
  X509_NAME_oneline(X509_get_subject_name(setup.root), subject, sizeof subject);
  std::printf("%s, root %s\n", setup.file.c_str(), subject);
  std::printf("%-14s %9s %9s %12s %12s\n", "", "cold ms", "warm ms", "cold speed-up",
              "warm speed-up");
  struct Row {
    const char* name;
    double cold, warm;
  };
  std::vector<Row> rows;
  for (std::size_t i = 0; i < Kinds().size(); ++i) {
    std::vector<double> cold;
    for (int run = 0; run < 21; ++run) cold.push_back(MeasureCold(static_cast<int>(i), root_pem));
    rows.push_back({Kinds()[i].name, Median(cold), Median(Measure(Kinds()[i], setup, 101))});
  }
  // Speed-ups are against the eager load of the file, which is what a store usually gets.
  for (const Row& row : rows) {
    std::printf("%-14s %9.3f %9.3f %12.1f %12.1f\n", row.name, row.cold, row.warm,
                rows[0].cold / row.cold, rows[0].warm / row.warm);
  }
  X509_free(setup.root);
  return 0;
}
