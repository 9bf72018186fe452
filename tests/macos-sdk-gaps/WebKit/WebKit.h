// WebKit, absent from GNUstep: the classes, protocols and constants the shell's binding uses,
// declared as Apple's WebKit reference gives them, with their availability.
//   WKWebView: developer.apple.com/documentation/webkit/wkwebview (macOS 10.10), with
//     init(frame:configuration:), navigationDelegate, uiDelegate, load(_:),
//     loadHTMLString(_:baseURL:); pageZoom: .../webkit/wkwebview/pagezoom (macOS 11.0)
//   WKWebViewConfiguration (preferences), WKPreferences (javaScriptCanOpenWindowsAutomatically),
//   WKNavigationAction (request), WKFrameInfo, WKWindowFeatures: macOS 10.10
//   WKNavigationActionPolicy: .../webkit/wknavigationactionpolicy (macOS 10.10; .download
//     macOS 11.3)
//   WKNavigationDelegate: webView(_:decidePolicyFor:decisionHandler:) (macOS 10.10),
//     webView(_:navigationAction:didBecome:) (macOS 11.3)
//   WKUIDelegate: webView(_:createWebViewWith:for:windowFeatures:),
//     webView(_:runJavaScriptConfirmPanelWithMessage:initiatedByFrame:completionHandler:)
//     (macOS 10.10)
//   WKDownload (delegate, cancel(_:)) and WKDownloadDelegate: .../webkit/wkdownload (macOS 11.3)
#pragma once
#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <os/availability.h>

// The two names are declared ahead because the delegate protocols below take them as parameters
// before their interfaces appear. WKWebView comes last in turn, since its properties name both
// WKNavigationDelegate and WKUIDelegate.
@class WKWebView;
@class WKDownload;

// Reached through a configuration's preferences property, so the popup setting is in place before
// the web view is made from that configuration.
API_AVAILABLE(macos(10.10), ios(8.0))
@interface WKPreferences : NSObject
@property(nonatomic) BOOL javaScriptCanOpenWindowsAutomatically;
@end

API_AVAILABLE(macos(10.10), ios(8.0))
@interface WKWebViewConfiguration : NSObject <NSCopying>
@property(nonatomic, strong) WKPreferences* preferences;
@end

API_AVAILABLE(macos(10.10), ios(8.0))
@interface WKNavigation : NSObject
@end

API_AVAILABLE(macos(10.10), ios(8.0))
@interface WKFrameInfo : NSObject <NSCopying>
@end

API_AVAILABLE(macos(10.10), ios(8.0))
@interface WKWindowFeatures : NSObject
@end

API_AVAILABLE(macos(10.10), ios(8.0))
@interface WKNavigationAction : NSObject
@property(nonatomic, readonly, copy) NSURLRequest* request;
@end

typedef NS_ENUM(NSInteger, WKNavigationActionPolicy) {
    // Values count up from zero in this order: cancel is 0, allow 1 and download 2. Inserting or
    // reordering a name would change what a decision handler receives. The download policy carries
    // a later availability than the enumeration, so code that targets older systems has to check
    // before using it.
    WKNavigationActionPolicyCancel,
    WKNavigationActionPolicyAllow,
    WKNavigationActionPolicyDownload API_AVAILABLE(macos(11.3), ios(14.5)),
} API_AVAILABLE(macos(10.10), ios(8.0));

// The destination method answers through its completion handler rather than a return value, so a
// delegate may decide after the method has returned.
API_AVAILABLE(macos(11.3), ios(14.5))
@protocol WKDownloadDelegate <NSObject>
@required
- (void)download:(WKDownload*)download
    decideDestinationUsingResponse:(NSURLResponse*)response
                 suggestedFilename:(NSString*)suggestedFilename
                 completionHandler:(void (^)(NSURL* destination))completionHandler;
// A delegate may leave out either method from here on, so a sender has to check that it responds
// before calling.
@optional
- (void)downloadDidFinish:(WKDownload*)download;
- (void)download:(WKDownload*)download
    didFailWithError:(NSError*)error
          resumeData:(NSData*)resumeData;
@end

API_AVAILABLE(macos(11.3), ios(14.5))
@interface WKDownload : NSObject
@property(nonatomic, weak) id<WKDownloadDelegate> delegate;
- (void)cancel:(void (^)(NSData* resumeData))completionHandler;
@end

@protocol WKNavigationDelegate <NSObject>
@optional
- (void)webView:(WKWebView*)webView
    decidePolicyForNavigationAction:(WKNavigationAction*)navigationAction
                    decisionHandler:(void (^)(WKNavigationActionPolicy))decisionHandler;
- (void)webView:(WKWebView*)webView
     navigationAction:(WKNavigationAction*)navigationAction
    didBecomeDownload:(WKDownload*)download API_AVAILABLE(macos(11.3), ios(14.5));
@end

@protocol WKUIDelegate <NSObject>
@optional
- (WKWebView*)webView:(WKWebView*)webView
    createWebViewWithConfiguration:(WKWebViewConfiguration*)configuration
               forNavigationAction:(WKNavigationAction*)navigationAction
                    windowFeatures:(WKWindowFeatures*)windowFeatures;
- (void)webView:(WKWebView*)webView
    runJavaScriptConfirmPanelWithMessage:(NSString*)message
                        initiatedByFrame:(WKFrameInfo*)frame
                       completionHandler:(void (^)(BOOL result))completionHandler;
@end

API_AVAILABLE(macos(10.10), ios(8.0))
@interface WKWebView : NSView
- (instancetype)initWithFrame:(NSRect)frame configuration:(WKWebViewConfiguration*)configuration;
// Weak: the view does not keep its delegate alive. Whoever sets one must hold it elsewhere,
// otherwise it is released and the property reads nil.
@property(nonatomic, weak) id<WKNavigationDelegate> navigationDelegate;
// Weak as well, so the same object can own the view and serve as both delegates without a retain
// cycle.
@property(nonatomic, weak) id<WKUIDelegate> UIDelegate;
- (WKNavigation*)loadRequest:(NSURLRequest*)request;
- (WKNavigation*)loadHTMLString:(NSString*)string baseURL:(NSURL*)baseURL;
// Newer than the class itself (macOS 11.0 against 10.10), so a caller with an older deployment
// target needs an availability check around each read and write.
@property(nonatomic) CGFloat pageZoom API_AVAILABLE(macos(11.0), ios(14.0));
@end
