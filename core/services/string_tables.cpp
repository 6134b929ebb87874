/*
 * Holds the user-visible texts in English and Spanish, together with a pair of word lists for each
 * language. Both text tables carry the same keys, so a key added to one has to be added to the
 * other as well. The tables are function-local statics: the first call builds them, the language
 * guarantees that concurrent first calls build them once, and callers share a reference to the
 * constant object instead of getting a copy.
 */
#include "quorvel/core/services/string_tables.h"

namespace quorvel::core {

const TextTable& StringTables::DefaultTexts() {
  // In the texts with an argument, {0} marks its place: with 40 put there, loading_progress reads
  // "Loading 40%".
  static const TextTable texts{
      {"app_title", "Quorvel"},
      // Profile options: one key per choice, the member name in lower case.
      {"small", "Small"},
      {"medium", "Medium"},
      {"large", "Large"},
      {"classic", "Classic"},
      {"expert", "Expert"},
      {"creative", "Creative"},
      {"mixed", "Mixed"},
      {"north", "North"},
      {"south", "South"},
      // Themes.
      {"theme_system", "Follow the system"},
      {"theme_light", "Light"},
      {"theme_dark", "Dark"},
      // Server and tunnel states.
      {"status_stopped", "Stopped"},
      {"status_starting", "Starting"},
      {"status_loading", "Loading"},
      {"status_running", "Running"},
      {"status_stopping", "Stopping"},
      {"status_exited", "Stopped unexpectedly"},
      {"tunnel_offline", "Offline"},
      {"tunnel_connecting", "Connecting"},
      {"tunnel_online", "Online"},
      {"tunnel_refused", "Refused by the relay"},
      // Texts with one argument.
      {"loading_progress", "Loading {0}%"},
      {"profile_deleted", "Profile {0} deleted"},
      {"update_available", "Version {0} is available"},
  };
  return texts;
}

// The keys match those of DefaultTexts. A translation may move {0} within its sentence but has to
// keep it, or the argument has no place to go.
const TextTable& StringTables::SecondTexts() {
  static const TextTable texts{
      {"app_title", "Quorvel"},
      {"small", "Pequeño"},
      {"medium", "Mediano"},
      {"large", "Grande"},
      {"classic", "Clásico"},
      {"expert", "Experto"},
      {"creative", "Creativo"},
      {"mixed", "Mixto"},
      {"north", "Norte"},
      {"south", "Sur"},
      {"theme_system", "Según el sistema"},
      {"theme_light", "Claro"},
      {"theme_dark", "Oscuro"},
      {"status_stopped", "Detenido"},
      {"status_starting", "Iniciando"},
      {"status_loading", "Cargando"},
      {"status_running", "En marcha"},
      {"status_stopping", "Deteniendo"},
      {"status_exited", "Se detuvo inesperadamente"},
      {"tunnel_offline", "Sin conexión"},
      {"tunnel_connecting", "Conectando"},
      {"tunnel_online", "En línea"},
      {"tunnel_refused", "Rechazado por el relé"},
      {"loading_progress", "Cargando {0}%"},
      {"profile_deleted", "Perfil {0} eliminado"},
      {"update_available", "La versión {0} está disponible"},
  };
  return texts;
}

// The comparator std::less<> allows a lookup by string_view without building a std::string. The
// four lists hold ten words each, so one language gives 10 * 10 = 100 pairs.
const std::map<std::string, NameWords, std::less<>>& StringTables::Names() {
  // Spanish puts the adjective second, so its first list holds the nouns.
  static const std::map<std::string, NameWords, std::less<>> names{
      {std::string(kDefaultLanguage),
       NameWords{{"Brave", "Quiet", "Golden", "Hidden", "Silver", "Wild", "Misty", "Crimson", "Sunny", "Frozen"},
                 {"Harbor", "Valley", "Meadow", "Forest", "Canyon", "Island", "Summit", "Hollow", "River", "Garden"}}},
      {std::string(kSecondLanguage),
       NameWords{{"Puerto", "Valle", "Bosque", "Río", "Cañón", "Jardín", "Prado", "Lago", "Cerro", "Refugio"},
                 {"Dorado", "Sereno", "Oculto", "Salvaje", "Plateado", "Valiente", "Brumoso", "Soleado", "Helado",
                  "Tranquilo"}}},
  };
  return names;
}

}  // namespace quorvel::core
