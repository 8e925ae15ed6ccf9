#include "parallel_crc.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zlib.h>

#include "chunk_crc.h"
#include "chunk_types.h"

// The most threads of one walk, the run's own among them (the bound of the
// arrays that hold them; a single run asks for four).
constexpr unsigned MOST_PIECE_THREADS = 16;

// A piece thread calls pread and the CRC, a few hundred bytes of stack; the
// rest of a default stack (8 MiB reserved) would only cost address space.
constexpr size_t PIECE_THREAD_STACK_SIZE = size_t{128} * 1024;

// The stored CRC of a chunk, then the header of the next one.
constexpr size_t CHUNK_TAIL_SIZE = CHUNK_CRC_SIZE + CHUNK_HEADER_SIZE;

struct walked_chunk {
  uint64_t data_at; // the file offset of its data
  uint32_t length;
  uint32_t stored_crc;
  unsigned char next_header[CHUNK_HEADER_SIZE];
  uint32_t first_piece, piece_count;
};

struct crc_piece {
  uint64_t at; // file offset
  uint32_t length;
  uint32_t crc;    // of the piece alone
  bool read_whole; // every byte arrived
};

// What the threads of one walk share: the pieces, claimed in file order.
struct piece_queue {
  int fd;
  crc_piece *pieces;
  size_t count;
  std::atomic<size_t> next;
};

struct piece_thread {
  piece_queue *queue;
  unsigned char *buffer; // INPUT_BUFFER_SIZE bytes
};

void begin_parallel_skip(parallel_skip *skip, const parallel_crc_settings &settings) {
  memset(skip, 0, sizeof *skip);
  skip->settings = settings;
  skip->unusable = settings.most_threads < 2 || settings.piece_length == 0 ||
                   settings.window_pieces == 0;
}

void end_parallel_skip(parallel_skip *skip) {
  free(skip->chunks);
  free(skip->pieces);
  free(skip->buffers);
  skip->chunks = nullptr;
  skip->pieces = nullptr;
  skip->buffers = nullptr;
  skip->unusable = true;
}

// The processors this process may run on.
static unsigned allowed_processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? (unsigned)count : 1;
}

// Decides, once per image, whether the input can be read at offsets, and takes
// the memory for it.
static void check_input(parallel_skip *skip, const png_input &input) {
  skip->checked_input = true;
  struct stat status;
  if (input.fd < 0 || !input.seekable || fstat(input.fd, &status) != 0 ||
      !S_ISREG(status.st_mode)) {
    skip->unusable = true;
    return;
  }
  unsigned threads = skip->settings.most_threads;
  if (threads > MOST_PIECE_THREADS)
    threads = MOST_PIECE_THREADS;
  unsigned processors = allowed_processors();
  skip->threads = threads < processors ? threads : processors;
  off_t offset = lseek(input.fd, 0, SEEK_CUR);
  if (skip->threads < 2 || offset < 0) {
    skip->unusable = true;
    return;
  }
  skip->origin = (uint64_t)offset - input.read_position;
  size_t window = skip->settings.window_pieces;
  skip->chunks = static_cast<walked_chunk *>(malloc(window * sizeof *skip->chunks));
  skip->pieces = static_cast<crc_piece *>(malloc(window * sizeof *skip->pieces));
  skip->buffers = static_cast<unsigned char *>(
      aligned_alloc(64, (skip->threads - 1) * INPUT_BUFFER_SIZE));
  if (skip->chunks == nullptr || skip->pieces == nullptr || skip->buffers == nullptr)
    end_parallel_skip(skip);
}

// Reads exactly length bytes at offset at; false when fewer arrive.
static bool read_at(int fd, unsigned char *bytes, size_t length, uint64_t at) {
  while (length > 0) {
    ssize_t n = pread(fd, bytes, length, (off_t)at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    bytes += n;
    length -= (size_t)n;
    at += (uint64_t)n;
  }
  return true;
}

static void check_piece(int fd, unsigned char *buffer, crc_piece *piece) {
  uint32_t crc = 0;
  uint64_t at = piece->at;
  uint32_t left = piece->length;
  piece->read_whole = false;
  while (left > 0) {
    size_t wanted = left < INPUT_BUFFER_SIZE ? left : INPUT_BUFFER_SIZE;
    ssize_t n = pread(fd, buffer, wanted, (off_t)at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    crc = chunk_crc(crc, buffer, (size_t)n);
    at += (uint64_t)n;
    left -= (uint32_t)n;
  }
  piece->crc = crc;
  piece->read_whole = true;
}

// Takes pieces until none is left. Each piece is written by the one thread that
// claimed it and read by the run's thread after every thread has been joined.
static void check_pieces(piece_queue *queue, unsigned char *buffer) {
  for (;;) {
    size_t i = queue->next.fetch_add(1, std::memory_order_relaxed);
    if (i >= queue->count)
      return;
    check_piece(queue->fd, buffer, &queue->pieces[i]);
  }
}

static void *run_piece_thread(void *argument) {
  auto *thread = static_cast<piece_thread *>(argument);
  check_pieces(thread->queue, thread->buffer);
  return nullptr;
}

// The pieces, on the run's thread and threads - 1 more; a thread that cannot be
// started leaves its share to the others.
static void check_pieces_in_threads(piece_queue *queue, unsigned threads,
                                    unsigned char *buffers, unsigned char *own_buffer) {
  pthread_t ids[MOST_PIECE_THREADS];
  piece_thread helpers[MOST_PIECE_THREADS];
  unsigned started = 0;
  pthread_attr_t attributes;
  bool have_attributes = pthread_attr_init(&attributes) == 0;
  if (have_attributes)
    (void)pthread_attr_setstacksize(&attributes, PIECE_THREAD_STACK_SIZE);
  for (unsigned k = 0; k + 1 < threads; ++k) {
    helpers[started] = piece_thread{queue, buffers + (size_t)k * INPUT_BUFFER_SIZE};
    if (pthread_create(&ids[started], have_attributes ? &attributes : nullptr,
                       run_piece_thread, &helpers[started]) != 0)
      break;
    ++started;
  }
  if (have_attributes)
    pthread_attr_destroy(&attributes);
  check_pieces(queue, own_buffer);
  for (unsigned k = 0; k < started; ++k)
    pthread_join(ids[k], nullptr);
}

// Cuts a chunk into pieces of piece_length (the last one shorter), or longer
// ones if that would take more than the window.
static uint32_t piece_length_of(const parallel_crc_settings &settings, uint32_t length) {
  uint64_t piece = settings.piece_length;
  uint64_t fewest =
      ((uint64_t)length + settings.window_pieces - 1) / settings.window_pieces;
  return (uint32_t)(piece > fewest ? piece : fewest);
}

// Walks the long IDAT chunks from *first, whose data starts at data_at, as far as
// the window holds them, and cuts them into pieces. A chunk whose CRC and next
// header cannot be read (the file ends) ends the walk before it. Returns the
// number of chunks walked; *pieces and *walked_length tell their pieces and data.
static size_t walk_chunks(parallel_skip *skip, int fd, uint64_t data_at,
                          const chunk_header &first, size_t *pieces,
                          uint64_t *walked_length) {
  const parallel_crc_settings &settings = skip->settings;
  uint32_t long_length = settings.long_chunk_length > 0 ? settings.long_chunk_length : 1;
  uint32_t type = first.type, length = first.length;
  size_t count = 0;
  *pieces = 0;
  *walked_length = 0;
  while (type == CHUNK_IDAT && length >= long_length) {
    uint32_t piece_length = piece_length_of(settings, length);
    size_t piece_count = ((uint64_t)length + piece_length - 1) / piece_length;
    unsigned char tail[CHUNK_TAIL_SIZE];
    if (*pieces + piece_count > settings.window_pieces ||
        !read_at(fd, tail, sizeof tail, data_at + length))
      break;
    walked_chunk *chunk = &skip->chunks[count++];
    chunk->data_at = data_at;
    chunk->length = length;
    chunk->stored_crc = read_be32(tail);
    memcpy(chunk->next_header, tail + CHUNK_CRC_SIZE, CHUNK_HEADER_SIZE);
    chunk->first_piece = (uint32_t)*pieces;
    chunk->piece_count = (uint32_t)piece_count;
    for (size_t i = 0; i < piece_count; ++i) {
      crc_piece *piece = &skip->pieces[*pieces + i];
      uint64_t offset = (uint64_t)i * piece_length;
      piece->at = data_at + offset;
      piece->length =
          (uint32_t)(length - offset < piece_length ? length - offset : piece_length);
    }
    *pieces += piece_count;
    *walked_length += length;
    data_at += (uint64_t)length + CHUNK_TAIL_SIZE;
    length = read_be32(chunk->next_header);
    type = read_be32(chunk->next_header + 4);
  }
  return count;
}

// Whether every piece of the chunk was read whole and their CRCs, joined after
// that of the chunk type, give the stored one.
static bool chunk_checks_out(const parallel_skip &skip, const walked_chunk &chunk,
                             uint32_t type_crc, uint32_t *op_length, uLong *op) {
  uLong crc = type_crc;
  for (uint32_t i = 0; i < chunk.piece_count; ++i) {
    const crc_piece &piece = skip.pieces[chunk.first_piece + i];
    if (!piece.read_whole)
      return false;
    if (piece.length != *op_length) { // most pieces share one length, and one op
      *op_length = piece.length;
      *op = crc32_combine_gen((z_off_t)piece.length);
    }
    crc = crc32_combine_op(crc, piece.crc, *op);
  }
  return (uint32_t)crc == chunk.stored_crc;
}

void skip_checked_image_data(parallel_skip *skip, png_input *input, chunk_header *chunk) {
  if (skip->unusable || chunk->type != CHUNK_IDAT ||
      chunk->length < skip->settings.long_chunk_length)
    return;
  if (!skip->checked_input) {
    check_input(skip, *input);
    if (skip->unusable)
      return;
  }
  size_t unconsumed = input->buffer_end - input->buffer_start;
  uint64_t data_at = skip->origin + input->read_position - unconsumed;
  if (data_at < skip->walked_until)
    return;
  size_t piece_count;
  uint64_t walked_length;
  size_t walked =
      walk_chunks(skip, input->fd, data_at, *chunk, &piece_count, &walked_length);
  if (walked_length < skip->settings.least_walked_length || piece_count < 2) {
    const walked_chunk *last = walked > 0 ? &skip->chunks[walked - 1] : nullptr;
    skip->walked_until =
        last != nullptr ? last->data_at + last->length + CHUNK_TAIL_SIZE : data_at + 1;
    return;
  }

  // The run's buffer serves the run's thread: what it holds of the chunk is given
  // back to the file, to be read again at its offset.
  if (unconsumed > 0 && lseek(input->fd, (off_t)data_at, SEEK_SET) < 0)
    return;
  input->read_position -= unconsumed;
  input->buffer_start = input->buffer_end = 0;

  if (skip->settings.walked != nullptr)
    skip->settings.walked(skip->settings.walked_context);
  piece_queue queue;
  queue.fd = input->fd;
  queue.pieces = skip->pieces;
  queue.count = piece_count;
  queue.next.store(0, std::memory_order_relaxed);
  check_pieces_in_threads(&queue, skip->threads, skip->buffers, input->buffer);

  uint32_t type_crc = chunk_crc(0, chunk->type_bytes, sizeof chunk->type_bytes);
  uint32_t op_length = 0;
  uLong op = 0;
  size_t passed = 0;
  while (passed < walked &&
         chunk_checks_out(*skip, skip->chunks[passed], type_crc, &op_length, &op))
    ++passed;
  if (passed == 0)
    return;
  const walked_chunk &last = skip->chunks[passed - 1];
  uint64_t next_data_at = last.data_at + last.length + CHUNK_TAIL_SIZE;
  if (lseek(input->fd, (off_t)next_data_at, SEEK_SET) < 0)
    return;
  input->read_position += next_data_at - data_at;
  parse_chunk_header(chunk, last.next_header);
  skip->passed_chunks += passed;
  for (size_t i = 0; i < passed; ++i)
    skip->passed_length += skip->chunks[i].length;
}
