// Le côté web quand cpp-httplib n'est pas lié à cette construction : sous Linux, la
// bibliothèque de Debian est compilée pour libstdc++ et ne se lie pas à un programme
// construit avec libc++ (préréglage libcxx). --web le dit et s'arrête.
#include "ecran/web.h"

namespace tavexo {

bool webDisponible() { return false; }

struct ServeurWeb::Impl {};

Resultat<std::unique_ptr<ServeurWeb>> ServeurWeb::demarrer(
    const AdresseWeb&, Modele&,
    std::function<std::uint64_t(const std::string&, const std::string&)>, Reglages) {
  return {nullptr, Erreur("page web absente de cette construction : cpp-httplib n'y est pas lié")};
}

ServeurWeb::ServeurWeb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServeurWeb::~ServeurWeb() = default;
std::uint16_t ServeurWeb::port() const { return 0; }

}  // namespace tavexo
