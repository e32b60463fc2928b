#pragma once
#include <linux/mm_types.h>

// The mmap lock guards the VMAs of an address space; the fault path and
// get_user_pages take it for reading.
void mmap_read_lock(struct mm_struct *mm);
int mmap_read_trylock(struct mm_struct *mm);
void mmap_read_unlock(struct mm_struct *mm);
void mmap_write_lock(struct mm_struct *mm);
int mmap_write_trylock(struct mm_struct *mm);
void mmap_write_unlock(struct mm_struct *mm);
void mmap_write_downgrade(struct mm_struct *mm);
void mmap_assert_locked(struct mm_struct *mm);
void mmap_assert_write_locked(struct mm_struct *mm);
