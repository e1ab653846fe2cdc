// tavexo-essai-setsid programme [arguments…] : lance le programme dans une session
// nouvelle, donc hors du groupe de processus de son parent. Aide des essais, qui
// remplace la commande setsid de Linux, absente de macOS.
//
// tavexo-essai-setsid --groupe-du-parent programme [arguments…] : sans fork, quitte
// son propre groupe pour celui de son parent (setpgid), puis devient le programme. Le
// processus lancé par l'agent est alors lui-même hors du groupe que l'agent tuerait.
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--groupe-du-parent") == 0) {
    if (::setpgid(0, ::getpgid(::getppid())) < 0) {
      std::perror("setpgid");
      return 127;
    }
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
  }
  if (argc < 2) {
    std::fputs("usage : tavexo-essai-setsid [--groupe-du-parent] programme [arguments…]\n", stderr);
    return 2;
  }
  // Un chef de groupe ne peut pas ouvrir de session : un enfant le fait à sa place.
  if (::getpgrp() == ::getpid()) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("fork");
      return 127;
    }
    if (pid > 0) return 0;
  }
  if (::setsid() < 0) {
    std::perror("setsid");
    return 127;
  }
  ::execvp(argv[1], argv + 1);
  std::perror(argv[1]);
  return 127;
}
