// GNUstep's Foundation, then what it lacks of Apple's, declared as Apple's Foundation reference
// gives it, with its availability:
//   FileManager temporaryDirectory (macOS 10.12), setAttributes(_:ofItemAtPath:) (10.5),
//     urls(for:in:) (10.6): developer.apple.com/documentation/foundation/filemanager
//   Process executableURL, run() (launchAndReturnError:) (10.13), terminationHandler (10.7):
//     developer.apple.com/documentation/foundation/process
//   URLSession shared, dataTask(with:completionHandler:) (10.9), URLSessionTask resume():
//     developer.apple.com/documentation/foundation/urlsession (GNUstep builds it only with
//     libdispatch, which Debian's GNUstep has not)
#pragma once
#include_next <Foundation/Foundation.h>
#include <os/availability.h>

@interface NSFileManager (BrisoltMacOSGaps)
@property(readonly, copy)
    NSURL* temporaryDirectory API_AVAILABLE(macos(10.12), ios(10.0), watchos(3.0), tvos(10.0));
- (BOOL)setAttributes:(NSDictionary<NSString*, id>*)attributes
         ofItemAtPath:(NSString*)path
                error:(NSError**)error
    API_AVAILABLE(macos(10.5), ios(2.0), watchos(2.0), tvos(9.0));
- (NSArray<NSURL*>*)URLsForDirectory:(NSSearchPathDirectory)directory
                           inDomains:(NSSearchPathDomainMask)domainMask
    API_AVAILABLE(macos(10.6), ios(4.0), watchos(2.0), tvos(9.0));
@end

@interface NSTask (BrisoltMacOSGaps)
@property(copy) NSURL* executableURL API_AVAILABLE(macos(10.13)) API_UNAVAILABLE(ios, watchos, tvos)
    ;
- (BOOL)launchAndReturnError:(NSError**)error API_AVAILABLE(macos(10.13))
                                 API_UNAVAILABLE(ios, watchos, tvos);
@property(copy) void (^terminationHandler)(NSTask*) API_AVAILABLE(macos(10.7))
    API_UNAVAILABLE(ios, watchos, tvos);
@end

#if !GS_HAVE_NSURLSESSION
API_AVAILABLE(macos(10.9), ios(7.0), watchos(2.0), tvos(9.0))
@interface NSURLSessionTask : NSObject
- (void)resume;
@end

API_AVAILABLE(macos(10.9), ios(7.0), watchos(2.0), tvos(9.0))
@interface NSURLSessionDataTask : NSURLSessionTask
@end

API_AVAILABLE(macos(10.9), ios(7.0), watchos(2.0), tvos(9.0))
@interface NSURLSession : NSObject
@property(class, readonly, strong) NSURLSession* sharedSession;
- (NSURLSessionDataTask*)dataTaskWithURL:(NSURL*)url
                       completionHandler:(void (^)(NSData* data, NSURLResponse* response,
                                                   NSError* error))completionHandler;
@end
#endif
