#ifndef SORVANE_CONTAINER_H
#define SORVANE_CONTAINER_H

/* The SOQ container: the magic "SOQ1", then records back to back, each a 32-bit
 * big-endian length and a coded frame of that many bytes.
 *
 * The reader finds the frames in such a stream and what is damaged in it, without doing any
 * input itself: the caller hands it the bytes from the current position on, as many as it
 * has, and is told to give more, to take a frame, or to move on. A frame is located by its
 * own header, whose checksum covers the slice table, so a damaged length field costs no
 * frame, and bytes that hold no record are skipped to the next frame. The reader never
 * waits for more bytes than a checked header asks for or than it takes to find the next
 * frame, so what a damaged length claims costs neither memory nor time. */

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "sorvane/export.h"

SORVANE_BEGIN_DECLS

#define SORVANE_CONTAINER_MAGIC "SOQ1"
#define SORVANE_CONTAINER_MAGIC_SIZE 4
#define SORVANE_CONTAINER_LENGTH_SIZE 4

/* Where the bytes a reader is given first stand. */
typedef enum sorvane_container_start {
    SORVANE_CONTAINER_AT_MAGIC = 0,  /* the start of the container */
    SORVANE_CONTAINER_AT_RECORD = 1, /* a record, the magic already read */
    SORVANE_CONTAINER_ANYWHERE = 2,  /* any byte, as after a seek: what comes before the first
                                        frame is skipped and is no damage */
} sorvane_container_start;

typedef enum sorvane_container_step_kind {
    SORVANE_CONTAINER_MORE = 0,    /* give at least `need` bytes from the same position, or
                                      say that the input ends */
    SORVANE_CONTAINER_FRAME = 1,   /* a frame of `frame_size` bytes at `frame_offset`; then
                                      move on by `advance` */
    SORVANE_CONTAINER_SKIP = 2,    /* move on by `advance` bytes that hold no frame */
    SORVANE_CONTAINER_END = 3,     /* the input ended where a record would start */
    SORVANE_CONTAINER_NOT_SOQ = 4, /* the input does not begin with the magic */
} sorvane_container_step_kind;

/* What was wrong, as bits; 0 for a sound record. */
typedef enum sorvane_container_damage {
    /* The length field disagrees with the frame's checked header, which is followed. */
    SORVANE_CONTAINER_DAMAGED_LENGTH = 1,
    /* Bytes where a record should start hold none; a run of them may come as several
     * steps with the same `record`. */
    SORVANE_CONTAINER_DAMAGED_JUNK = 2,
    /* The frame header fails its checksum: the frame is taken up to the next frame (or as
     * its length field says, where a frame follows there), for the decoder to report. */
    SORVANE_CONTAINER_DAMAGED_HEADER = 4,
    /* The input ends inside the record: the frame is given as far as it goes. */
    SORVANE_CONTAINER_DAMAGED_CUT = 8,
} sorvane_container_damage;

typedef struct sorvane_container_step {
    sorvane_container_step_kind kind;
    unsigned damage;      /* sorvane_container_damage bits */
    uint64_t record;      /* the frame's number counted from 0; for a skip, the next one's */
    size_t need;          /* MORE */
    size_t advance;       /* FRAME, SKIP */
    size_t frame_offset;  /* FRAME */
    size_t frame_size;    /* FRAME */
    uint32_t length;      /* FRAME: what the record's length field says */
    size_t header_length; /* FRAME: the length by the frame's header, 0 when unknown */
} sorvane_container_step;

typedef struct sorvane_container_reader sorvane_container_reader;
typedef sorvane_container_reader *sorvane_container_reader_t;

/* Null when memory runs out. */
SORVANE_API sorvane_container_reader_t sorvane_container_reader_new(sorvane_container_start start);
SORVANE_API void sorvane_container_reader_free(sorvane_container_reader_t reader);
/* Starts over, with the next bytes standing where start says and, unless it is
 * SORVANE_CONTAINER_ANYWHERE, the frames counted from 0 again. */
SORVANE_API void sorvane_container_reader_reset(sorvane_container_reader_t reader,
                                                sorvane_container_start start);
/* Looks at data[0, size), the bytes from the current position on, and fills step.
 * at_end says that no byte follows them. Until a step moves on (FRAME or SKIP), each call
 * must give the same bytes again, with at least as many as before. False, with step
 * untouched, for a null reader or step, or null data with a nonzero size. */
SORVANE_API bool sorvane_container_reader_next(sorvane_container_reader_t reader,
                                               const uint8_t *data, size_t size, bool at_end,
                                               sorvane_container_step *step);
/* A frame's whole length by its header: the header and the furthest slice end. Zero when
 * the header is not whole in data[0, size), fails its checksum or is not a frame's. */
SORVANE_API size_t sorvane_container_frame_length(const uint8_t *data, size_t size);
/* Says in words what a damaged step found (no newline), e.g. for a log; the length the
 * whole text needs, as snprintf counts it; text is cut to fit size. Empty when the step
 * found no damage. */
SORVANE_API size_t sorvane_container_describe(const sorvane_container_step *step, char *text,
                                              size_t size);

SORVANE_END_DECLS

#endif
