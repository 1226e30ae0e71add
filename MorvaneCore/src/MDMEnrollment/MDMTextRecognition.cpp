#include "MorvaneCore/MDMEnrollment/MDMTextRecognition.h"

#include <jpeglib.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

// The OpenMP runtime's own call (libgomp, which Tesseract loads), declared here rather than through
// <omp.h>: that header comes with GCC alone, and the sources also compile under clang.
extern "C" void omp_set_max_active_levels(int levels);

namespace morvane {

namespace {

// libjpeg reports failure through its error handler, which must not return.
struct RecognitionJPEGErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

[[noreturn]] void recognitionJPEGFail(j_common_ptr coder) {
    std::longjmp(reinterpret_cast<RecognitionJPEGErrors*>(coder->err)->escape, 1);
}

void recognitionJPEGQuiet(j_common_ptr) {}

struct RecognitionGrayImage {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
};

// Grey is all the recogniser needs, and a third of the memory of colour. With `headerOnly` only
// the size is read.
std::optional<RecognitionGrayImage> recognitionDecode(std::span<const std::uint8_t> jpeg, bool headerOnly) {
    if (jpeg.empty()) return std::nullopt;
    jpeg_decompress_struct decoder{};
    RecognitionJPEGErrors errors{};
    decoder.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = recognitionJPEGFail;
    errors.manager.output_message = recognitionJPEGQuiet;
    RecognitionGrayImage image;
    if (setjmp(errors.escape) != 0) {
        jpeg_destroy_decompress(&decoder);
        return std::nullopt;
    }
    jpeg_create_decompress(&decoder);
    jpeg_mem_src(&decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&decoder);
        return std::nullopt;
    }
    image.width = static_cast<int>(decoder.image_width);
    image.height = static_cast<int>(decoder.image_height);
    if (!headerOnly) {
        decoder.out_color_space = JCS_GRAYSCALE;
        jpeg_start_decompress(&decoder);
        image.pixels.resize(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height));
        while (decoder.output_scanline < decoder.output_height) {
            JSAMPROW row =
                image.pixels.data() + static_cast<std::size_t>(decoder.output_scanline) * image.width;
            jpeg_read_scanlines(&decoder, &row, 1);
        }
        jpeg_finish_decompress(&decoder);
    }
    jpeg_destroy_decompress(&decoder);
    if (image.width <= 0 || image.height <= 0) return std::nullopt;
    return image;
}

std::string recognitionTrimmedLine(const char* text) {
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
        line.pop_back();
    return line;
}

class TesseractTextRecognizer final : public MDMTextRecognizer {
public:
    TesseractTextRecognizer() {
        // The LSTM model alone: the accurate one, and it needs no dictionary correction off.
        if (api_.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
            throw std::runtime_error("the text recogniser's English model could not be loaded");
        // Settings screens are scattered captions and buttons, not paragraphs: sparse text keeps
        // a button's caption a line of its own instead of gluing it to its neighbour.
        api_.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
        api_.SetVariable("debug_file", "/dev/null");
    }
    ~TesseractTextRecognizer() override {
        // No recognition may outlive the model it uses.
        worker_.join();
        api_.End();
    }

    // A full screen takes a second or so: it runs on the recogniser's own thread, and the caller
    // resumes on its executor, free in the meantime.
    // The caller's executor is kept busy by a guard that travels with the result and ends on the
    // caller's side: once the caller has its lines, nothing on this thread still refers to its
    // executor, which may then go at once. A spawned coroutine here released its hold on the
    // caller's executor only after the caller had resumed, and a caller that ended its event loop
    // right away (a test, the application quitting) left this thread touching a freed scheduler.
    boost::asio::awaitable<std::vector<RecognizedLine>>
    recognizeTextLines(std::vector<std::uint8_t> jpeg) override {
        using Signature = void(std::exception_ptr, std::vector<RecognizedLine>);
        return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
            [this, jpeg = std::move(jpeg)](auto handler) mutable {
                auto busy = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
                boost::asio::post(worker_, [this, jpeg = std::move(jpeg), handler = std::move(handler),
                                            busy = std::move(busy)]() mutable {
                    std::exception_ptr failure;
                    std::vector<RecognizedLine> lines;
                    try {
                        lines = recognize(jpeg);
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    auto resume = busy.get_executor();
                    boost::asio::post(resume, [handler = std::move(handler), busy = std::move(busy), failure,
                                               lines = std::move(lines)]() mutable {
                        std::move(handler)(failure, std::move(lines));
                    });
                });
            },
            boost::asio::use_awaitable);
    }

private:
    std::vector<RecognizedLine> recognize(const std::vector<std::uint8_t>& jpeg) {
        const auto image = recognitionDecode(jpeg, false);
        if (!image) return {};
        std::lock_guard hold(lock_);
        // The recogniser's network layers split their work over a team of OpenMP threads that spin
        // while they wait for one another. Beside agents, builds and guests the machine's cores are
        // seldom free, and a team that outnumbers them spins through its time slices: a screen that
        // takes a second on an idle machine took minutes on a loaded one. On this thread alone
        // (the setting belongs to the thread that starts the work), the layers run one after the
        // other, with the same result.
        omp_set_max_active_levels(0);
        api_.SetImage(image->pixels.data(), image->width, image->height, 1, image->width);
        std::vector<RecognizedLine> lines;
        if (api_.Recognize(nullptr) != 0) return lines;
        std::unique_ptr<tesseract::ResultIterator> iterator(api_.GetIterator());
        if (!iterator) return lines;
        const double width = image->width;
        const double height = image->height;
        do {
            const std::unique_ptr<char[]> text(iterator->GetUTF8Text(tesseract::RIL_TEXTLINE));
            std::string line = recognitionTrimmedLine(text.get());
            int left = 0, top = 0, right = 0, bottom = 0;
            if (line.empty() || !iterator->BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom))
                continue;
            // Tesseract counts rows from the top; the boxes here count from the bottom.
            lines.push_back(
                {std::move(line), NormalizedBox{left / width, (height - bottom) / height,
                                                (right - left) / width, (bottom - top) / height}});
        } while (iterator->Next(tesseract::RIL_TEXTLINE));
        api_.Clear();
        return lines;
    }

    std::mutex lock_;
    tesseract::TessBaseAPI api_;
    boost::asio::thread_pool worker_{1};
};

} // namespace

std::unique_ptr<MDMTextRecognizer> makeTesseractTextRecognizer() {
    return std::make_unique<TesseractTextRecognizer>();
}

std::optional<PixelSize> imageSize(std::span<const std::uint8_t> jpeg) {
    const auto image = recognitionDecode(jpeg, true);
    if (!image) return std::nullopt;
    return PixelSize{image->width, image->height};
}

Point clickPoint(const NormalizedBox& box, std::int64_t width, std::int64_t height) {
    return {static_cast<std::int64_t>(std::round(box.midX() * static_cast<double>(width))),
            static_cast<std::int64_t>(std::round((1 - box.midY()) * static_cast<double>(height)))};
}

} // namespace morvane
