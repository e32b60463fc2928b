#pragma once
#include <linux/types.h>

// Multi-precision integers backed by the machine's crypto library.
typedef struct gcry_mpi *MPI;
MPI mpi_alloc(unsigned int nlimbs);
MPI mpi_read_raw_data(const void *xbuffer, size_t nbytes);
void mpi_free(MPI a);
int mpi_powm(MPI res, MPI base, MPI exp, MPI mod);
int mpi_cmp(MPI u, MPI v);
int mpi_cmp_ui(MPI u, unsigned long v);
unsigned int mpi_get_nbits(MPI a);
// Big-endian bytes; *nbytes receives the length. 0 or -EOVERFLOW.
int mpi_read_buffer(MPI a, u8 *buf, unsigned int buf_len, unsigned int *nbytes, int *sign);
void *mpi_get_buffer(MPI a, unsigned int *nbytes, int *sign);
