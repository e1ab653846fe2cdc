// Les annotations de sûreté entre fils que vérifie clang (-Wthread-safety) : quel
// verrou garde quel champ (GUARDED_BY), quelle fonction demande un verrou tenu
// (REQUIRES) ou libre (EXCLUDES), dans quel ordre les verrous se prennent
// (ACQUIRED_BEFORE). Ailleurs qu'avec clang, elles ne sont rien : elles disent alors
// seulement au lecteur ce que clang vérifie.
//
// Les verrous annotés sont ceux de commun/mutex.h : std::mutex ne l'est pas partout
// (la libc++ ne l'annote qu'à la demande, la libstdc++ jamais).
#ifndef TAVEXO_COMMUN_ANNOTATIONS_H
#define TAVEXO_COMMUN_ANNOTATIONS_H

#if defined(__clang__)
#define TAVEXO_ANNOTATION(x) __attribute__((x))
#else
#define TAVEXO_ANNOTATION(x)
#endif

#define CAPABILITY(x) TAVEXO_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TAVEXO_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TAVEXO_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TAVEXO_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TAVEXO_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TAVEXO_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TAVEXO_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) TAVEXO_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) TAVEXO_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TAVEXO_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TAVEXO_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TAVEXO_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TAVEXO_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TAVEXO_ANNOTATION(no_thread_safety_analysis)

#endif
