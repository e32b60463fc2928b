#pragma once
// Steps of the abstraction's load and unload, one per source file.
int quintrel_dev_init(void);
void quintrel_dev_exit(void);
int quintrel_proc_init(void);
void quintrel_proc_exit(void);
void quintrel_irq_release_all(void);
