// SPDX-License-Identifier: MIT
/* The least a program can do that holds the whole table in memory before
 * writing it: open, take the reported size as the first capacity (huge
 * pages for a large buffer), read to the end, close, write once. It is
 * what tcptable is measured against. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define HUGE_PAGE ((size_t)2 << 20)

static char small[256 * 1024];

static char* room(size_t capacity) {
    if (capacity <= sizeof small)
        return small;
    char* p = mmap(NULL, capacity, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        _exit(2);
    if (capacity >= HUGE_PAGE)
        madvise(p, capacity, MADV_HUGEPAGE);
    return p;
}

int main(void) {
    int fd = open("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 2;
    struct stat st;
    size_t capacity = sizeof small;
    if (fstat(fd, &st) == 0 && (size_t)st.st_size + 1 > capacity)
        capacity = (size_t)st.st_size + 1;
    char* data = room(capacity);
    size_t size = 0;
    for (;;) {
        if (size == capacity) {
            size_t bigger = capacity * 2;
            char* p;
            if (data == small) {
                p = room(bigger);
                for (size_t i = 0; i < size; i++)
                    p[i] = data[i];
            } else {
                p = mremap(data, capacity, bigger, MREMAP_MAYMOVE);
                if (p == MAP_FAILED)
                    _exit(2);
                madvise(p, bigger, MADV_HUGEPAGE);
            }
            data = p;
            capacity = bigger;
        }
        ssize_t n = read(fd, data + size, capacity - size);
        if (n < 0)
            return 2;
        if (n == 0)
            break;
        size += (size_t)n;
    }
    close(fd);
    data[size++] = '\n';
    for (size_t done = 0; done < size;) {
        ssize_t n = write(1, data + done, size - done);
        if (n < 0)
            return 2;
        done += (size_t)n;
    }
    return 0;
}
