// Two locks of one kind initialised at one line of source, by a helper the
// compiler must inline at two calls or by a loop, then nested, with or
// without a subclass. lock_class_cases.cpp is built at -O0, -O1 and -O2,
// each copy in its own namespace: what the compiler does with the init
// calls must not change the locks' class.
#ifndef SIM_LINUX_TESTS_LOCK_CLASS_CASES_H
#define SIM_LINUX_TESTS_LOCK_CLASS_CASES_H

namespace lock_class_cases {

enum lock_kind { MUTEX, SPINLOCK, RWLOCK, RWSEM };
enum init_how { INLINED_TWICE, LOOP };

namespace o0 {
void run(lock_kind kind, init_how how, bool subclass);
}
namespace o1 {
void run(lock_kind kind, init_how how, bool subclass);
}
namespace o2 {
void run(lock_kind kind, init_how how, bool subclass);
}

}  // namespace lock_class_cases

#endif
