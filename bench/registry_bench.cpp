// Hellos per second that a relay's registry answers for devices it already knows (the identity check and the
// port lookup a relay makes for every hello), against the SQLite file of one relay and the PostgreSQL database of
// a fleet, in the same run. The PostgreSQL cluster is a throwaway one of Debian's server on a Unix socket, as a
// relay beside its database would reach it; it pays a round trip per query, SQLite a call into the library.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "median.h"
#include "postgres_cluster.h"
#include "quorvel/protocol/device_identity.h"
#include "quorvel/relay/postgres_registry.h"
#include "quorvel/relay/sqlite_registry.h"

namespace {

using quorvel::protocol::DeviceIdentity;
using quorvel::relay::DeviceRegistry;
using Clock = std::chrono::steady_clock;

constexpr int kDevices = 500;
constexpr int kHellos = 5000;
constexpr int kRounds = 3;
const quorvel::relay::RegistryLimits kLimits{30000, 30999, 10000};

// Hellos per second over kHellos hellos of the known devices, in turn.
double HelloRate(DeviceRegistry& registry, const std::vector<DeviceIdentity>& devices) {
  const auto anyPortIsFree = [](std::uint16_t) { return true; };
  const auto start = Clock::now();
  for (int i = 0; i < kHellos; ++i) {
    const DeviceIdentity& device = devices[static_cast<std::size_t>(i) % devices.size()];
    if (!registry.Knows(device.Id()) ||
        registry.Admit(device.Id(), device.Secret(), anyPortIsFree).outcome != quorvel::relay::AdmitOutcome::Admitted) {
      throw std::runtime_error("a registered device was not admitted");
    }
  }
  return kHellos / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf(
        "usage: registry_bench\n  hellos per second of known devices: the PostgreSQL registry of a fleet "
        "against the SQLite one of a relay.\n");
    return 0;
  }
  std::printf("starting a throwaway PostgreSQL cluster\n");
  std::fflush(stdout);
  quorvel::relay::testing::PostgresCluster cluster;
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("registry-bench-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(scratch);
  auto sqlite = std::make_unique<quorvel::relay::SqliteRegistry>(std::filesystem::path(scratch) / "relay.db", kLimits);
  auto postgres = std::make_unique<quorvel::relay::PostgresRegistry>(cluster.Address(), "bench", kLimits);

  std::vector<DeviceIdentity> devices;
  for (int i = 0; i < kDevices; ++i) devices.push_back(DeviceIdentity::Create());
  for (DeviceRegistry* registry :
       {static_cast<DeviceRegistry*>(sqlite.get()), static_cast<DeviceRegistry*>(postgres.get())}) {
    for (const auto& device : devices)
      registry->Admit(device.Id(), device.Secret(), [](std::uint16_t) { return true; });
  }

  std::vector<double> sqliteRates, postgresRates;
  for (int round = 0; round < kRounds; ++round) {
    sqliteRates.push_back(HelloRate(*sqlite, devices));
    postgresRates.push_back(HelloRate(*postgres, devices));
    std::printf("round %d of %d: sqlite %8.0f hellos/s, postgres %8.0f hellos/s\n", round + 1, kRounds,
                sqliteRates.back(), postgresRates.back());
    std::fflush(stdout);
  }
  postgres.reset();
  sqlite.reset();
  std::filesystem::remove_all(scratch);
  const double sqliteRate = quorvel::bench::Median(sqliteRates), postgresRate = quorvel::bench::Median(postgresRates);
  std::printf("%d known devices, %d hellos a round: sqlite %.0f hellos/s, postgres %.0f hellos/s (medians of %d)\n",
              kDevices, kHellos, sqliteRate, postgresRate, kRounds);
  std::printf("postgres_vs_sqlite_hello_rate: %.3f\n", postgresRate / sqliteRate);
  return 0;
}
