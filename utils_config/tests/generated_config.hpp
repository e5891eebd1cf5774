#pragma once
// Generated configuration files of the sizes deployers generate, shared by
// the loader's tests and its benchmark (bench/config_load_bench.cpp).
//
// The shared files sit beside the file that refers to them:
//   shared.yaml   a banner, an owner and a few dozen settings (about 4 KiB);
//   network.yaml  a host, a port and a region.
#include <string>

namespace config_test {

// About 4 KiB: the kind of common settings file that every service refers to.
inline std::string sharedFile() {
  std::string out = "banner: 'served by the generated configuration'\nowner: platform-team\n";
  for (int i = 0; i < 64; ++i)
    out += "setting" + std::to_string(i) + ": value number " + std::to_string(i) + " of the shared settings for every service\n";
  return out;
}

inline std::string networkFile() { return "host: config.example.org\nport: 8443\nregion: eu-central\n"; }

// `count` leaves, each one reference into shared.yaml.
inline std::string sharedReferences(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += 'k';
    out += std::to_string(i);
    out += ": '{{shared.setting";
    out += std::to_string(i % 64);
    out += "}}'\n";
  }
  return out;
}

// `count` leaves, each one small expression of the kinds generators write:
// a port, a name, and a port derived from a hash of a name, which runs a few
// hundred Lua instructions.
inline std::string smallExpressions(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    switch (i % 3) {
      case 0: out += "port" + n + ": '`8000 + " + n + "`'\n"; break;
      case 1: out += "name" + n + ": '`string.upper(\"svc-\" .. " + n + ")`'\n"; break;
      default:
        out += "hashed" + n + ": '`(function() local name, h = \"service-number-" + n +
               "\", 0 for i = 1, #name do h = (h * 31 + name:byte(i)) % 65536 end return 20000 + h % 10000 end)()`'\n";
        break;
    }
  }
  return out;
}

// The value of the hashed port of smallExpressions for leaf `i`.
inline int hashedPort(int i) {
  std::string name = "service-number-" + std::to_string(i);
  int h = 0;
  for (unsigned char c : name) h = (h * 31 + c) % 65536;
  return 20000 + h % 10000;
}

// `services` services, each with a "<<" alias merge, a "__merge__" template,
// five references into shared.yaml and network.yaml, two expressions and a
// few dozen plain values, then a list of `hosts` host names. 10,000 services
// and 40,000 hosts make about 10 MB with 50,000 references into the shared
// files and 20,000 expressions.
inline std::string generatedConfig(int services, int hosts) {
  std::string out =
      "common:\n  host: config.example.org\n  port: 8443\n"
      "defaults: &defaults\n  retries: 3\n  timeout: 30\n  log_level: info\n"
      "__template__service:\n  owner: platform-team\n  limits: {cpu: 2, memory: 4096}\n"
      "services:\n";
  for (int i = 0; i < services; ++i) {
    std::string n = std::to_string(i);
    out += "  svc" + n + ":\n";
    out += "    <<: *defaults\n";
    out += "    __merge__: '{{__template__service}}'\n";
    out += "    name: service-number-" + n + "-of-the-generated-configuration\n";
    out += "    url: 'https://{{network.host}}:{{network.port}}/api/v1/services/" + n + "'\n";
    out += "    region: '{{network.region}}'\n";
    out += "    motd: '{{shared.banner}} ({{shared.owner}})'\n";
    out += "    port: '`9000 + " + n + "`'\n";
    out += "    replicas: '`math.max(1, " + n + " % 5)`'\n";
    out += "    description: 'Service " + n + " handles requests for tenant " + std::to_string(i % 97) +
           " in the generated region'\n";
    out += "    tags: [alpha-" + n + ", beta-" + std::to_string(i % 13) + ", gamma-" + std::to_string(i % 7) +
           ", delta, epsilon]\n";
    out += "    env:\n";
    for (int k = 0; k < 8; ++k)
      out += "      VAR_" + std::to_string(k) + ": value-" + std::to_string(k) + "-for-service-" + n + "\n";
  }
  out += "hosts:\n";
  for (int i = 0; i < hosts; ++i) out += "  - host-" + std::to_string(i) + ".cluster.internal.example.org\n";
  return out;
}

}  // namespace config_test
